/*
 * Hands the configuration's Mongo section unchanged to the MongoDB client's factory.
 */
#include "internal/app/config/config.h"
#include "internal/app/steps.h"

namespace app {

errors::Result<mongodb::Opened> InitMongoDB() { return mongodb::NewMongoDB(config::C().Mongo); }

}  // namespace app
