#!/usr/bin/python3
"""Seeds the demo project into MongoDB: the "setting" record of project
PROJECT with the SMTP account of the local mail server.

  seed.py MONGO_URI PROJECT SMTP_HOST SMTP_PORT FROM PASSWORD
"""
import sys

import pymongo


def main():
    uri, project, host, port, sender, password = sys.argv[1:7]
    client = pymongo.MongoClient(uri, serverSelectionTimeoutMS=10000)
    settings = client[project]["setting"]
    settings.replace_one({"_id": "system"}, {
        "_id": "system",
        "name": "系统设置",
        "email": {"host": host, "port": int(port), "from": sender, "password": password, "to": []},
    }, upsert=True)
    print("seeded", project, "setting")


if __name__ == "__main__":
    sys.exit(main())
