// Field lists of the configuration section types.
//
// `VisitFields(section, visitor)` calls `visitor(name, field)` for every
// field in declaration order. The loader decodes through it and the
// print-out encodes through it, so a field added to a section is added here
// once and both follow. The sections are declared below the loader
// (service/config, and the API client's own section in service/api); their
// field lists live here, beside their one user.
#pragma once

#include <type_traits>

#include "service/api/client.h"
#include "service/config/config.h"

namespace config {

// Opens one VisitFields overload for section type T; the braces after the macro are its body,
// which uses s and v. S is deduced as const T for a const section, and remove_const_t lets both
// forms through, so one list serves the loader, which writes the fields, and the print-out, which
// reads them. is_same_v demands the exact type, so each section needs a list of its own.
#define EMAIL_SECTION(T)                               \
  template <class S, class V>                          \
    requires std::is_same_v<std::remove_const_t<S>, T> \
  void VisitFields(S& s, V&& v)

// The names are in mixed case while ParseConfigText returns lower-cased keys, so Level has to be
// folded to level before it is looked up in the tree.
EMAIL_SECTION(Log) {
  v("Level", s.Level);
  v("Format", s.Format);
  v("Output", s.Output);
  v("OutputFile", s.OutputFile);
  v("MaxAge", s.MaxAge);
  v("RotationTime", s.RotationTime);
  v("RotationSize", s.RotationSize);
  v("RotationCount", s.RotationCount);
  // These five have no row in kKeys and stand in kUnusedKeys in keys.cc instead, yet they are
  // visited like the rest.
  v("EnableHook", s.EnableHook);
  v("HookLevels", s.HookLevels);
  v("Hook", s.Hook);
  v("HookMaxThread", s.HookMaxThread);
  v("HookMaxBuffer", s.HookMaxBuffer);
}

EMAIL_SECTION(Mongo) {
  v("Addr", s.Addr);
  v("AddrFile", s.AddrFile);
  // keys.cc spells this one mongo.dbName, so the two spellings agree only when letter case is
  // ignored.
  v("DBName", s.DBName);
  v("PoolSize", s.PoolSize);
  v("HeartbeatInterval", s.HeartbeatInterval);
  v("MaxConnIdleTime", s.MaxConnIdleTime);
}

EMAIL_SECTION(Influx) {
  v("Protocol", s.Protocol);
  v("Addr", s.Addr);
  v("Username", s.Username);
  // The list gives a secret no mark: the visitor gets the name and the field as for any other, so
  // masking in the print-out is the visitor's work.
  v("Password", s.Password);
  v("Timeout", s.Timeout);
}

EMAIL_SECTION(Redis) {
  v("Type", s.Type);
  v("Addrs", s.Addrs);
  v("Password", s.Password);
  v("PasswordFile", s.PasswordFile);
  v("PoolSize", s.PoolSize);
}

EMAIL_SECTION(HTTP) {
  v("Host", s.Host);
  v("Port", s.Port);
  v("CertFile", s.CertFile);
  v("KeyFile", s.KeyFile);
  v("ShutdownTimeout", s.ShutdownTimeout);
  v("MaxContentLength", s.MaxContentLength);
  v("MaxLoggerLength", s.MaxLoggerLength);
}

EMAIL_SECTION(Root) { v("UserName", s.UserName); }

EMAIL_SECTION(CORS) {
  v("Enable", s.Enable);
  v("AllowOrigins", s.AllowOrigins);
  v("AllowMethods", s.AllowMethods);
  v("AllowHeaders", s.AllowHeaders);
  v("AllowCredentials", s.AllowCredentials);
  // Log has a MaxAge too; a name is unique only within its section, so it identifies a key only
  // together with the section's name.
  v("MaxAge", s.MaxAge);
}

EMAIL_SECTION(GZIP) {
  v("Enable", s.Enable);
  v("ExcludedExtentions", s.ExcludedExtentions);
  v("ExcludedPaths", s.ExcludedPaths);
}

EMAIL_SECTION(RateLimiter) {
  v("Enable", s.Enable);
  v("Count", s.Count);
  v("RedisDB", s.RedisDB);
}

EMAIL_SECTION(MQ) {
  v("MQType", s.MQType);
  v("TopicPrefix", s.TopicPrefix);
}

EMAIL_SECTION(MQTT) {
  v("Host", s.Host);
  v("Port", s.Port);
  v("Username", s.Username);
  v("Password", s.Password);
}

EMAIL_SECTION(RabbitMQ) {
  v("Host", s.Host);
  v("Port", s.Port);
  v("Username", s.Username);
  v("Password", s.Password);
  v("VHost", s.VHost);
  v("Exchange", s.Exchange);
  v("Queue", s.Queue);
}

EMAIL_SECTION(JWTAuth) {
  v("Enable", s.Enable);
  v("SigningMethod", s.SigningMethod);
  v("SigningKey", s.SigningKey);
  v("Expired", s.Expired);
  v("Store", s.Store);
  v("FilePath", s.FilePath);
  v("RedisDB", s.RedisDB);
  v("RedisPrefix", s.RedisPrefix);
}

EMAIL_SECTION(Zeebe) {
  v("GatewayAddress", s.GatewayAddress);
  v("UsePlaintextConnection", s.UsePlaintextConnection);
  v("HandlerThreads", s.HandlerThreads);
  v("MaxJobsActive", s.MaxJobsActive);
  v("RetryBackoff", s.RetryBackoff);
  v("StreamEnabled", s.StreamEnabled);
  v("TenantIds", s.TenantIds);
  v("ExtendJobTimeout", s.ExtendJobTimeout);
  v("ClientId", s.ClientId);
  v("ClientSecret", s.ClientSecret);
  v("ClientSecretFile", s.ClientSecretFile);
  v("AuthorizationServerUrl", s.AuthorizationServerUrl);
  v("TokenAudience", s.TokenAudience);
  v("TokenScope", s.TokenScope);
}

EMAIL_SECTION(Script) { v("ModuleDir", s.ModuleDir); }

EMAIL_SECTION(Metrics) { v("Addr", s.Addr); }

EMAIL_SECTION(Trace) { v("Endpoint", s.Endpoint); }

EMAIL_SECTION(Smtp) {
  v("StartTLSPorts", s.StartTLSPorts);
  v("AuthMechanism", s.AuthMechanism);
  v("HeloName", s.HeloName);
  v("TransferEncoding", s.TransferEncoding);
  v("ReuseConnections", s.ReuseConnections);
  v("MaxConnections", s.MaxConnections);
  v("Pipelining", s.Pipelining);
  v("HideRecipients", s.HideRecipients);
  v("MaxRecipientsPerMessage", s.MaxRecipientsPerMessage);
  v("RedirectTo", s.RedirectTo);
  v("MaxPerSecond", s.MaxPerSecond);
  v("TextFromHtml", s.TextFromHtml);
  v("AutoSubmitted", s.AutoSubmitted);
  v("ReturnMessageIds", s.ReturnMessageIds);
  // keys.cc describes this as a list of objects; the keys it names for one object are the fields
  // listed for SmtpOAuth2 below, so the two change together.
  v("OAuth2", s.OAuth2);
  v("OAuth2TokenHosts", s.OAuth2TokenHosts);
}

EMAIL_SECTION(SmtpOAuth2) {
  v("Host", s.Host);
  v("FromDomain", s.FromDomain);
  v("TokenUrl", s.TokenUrl);
  v("ClientId", s.ClientId);
  v("ClientSecret", s.ClientSecret);
  v("ClientSecretFile", s.ClientSecretFile);
  v("Scope", s.Scope);
  v("RefreshToken", s.RefreshToken);
  v("RefreshTokenFile", s.RefreshTokenFile);
  v("PrivateKeyFile", s.PrivateKeyFile);
  v("Subject", s.Subject);
}

#undef EMAIL_SECTION

}  // namespace config

namespace api {

// Stands in api, the namespace of Config, so that an unqualified VisitFields(section, visitor)
// finds it by argument-dependent lookup, as it finds the others through config. The constraint has
// the same form as in the macro above, which is no longer defined here.
template <class S, class V>
  requires std::is_same_v<std::remove_const_t<S>, Config>
void VisitFields(S& s, V&& v) {
  v("Schema", s.Schema);
  v("Host", s.Host);
  v("Timeout", s.Timeout);
}

}  // namespace api
