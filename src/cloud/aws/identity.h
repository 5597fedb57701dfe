// The instance's identity from the metadata service, and a one-line diagnosis of where the AWS
// credentials would come from.
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "cloud/aws/config.h"
#include "cloud/aws/imds.h"

namespace qn::aws {

struct IdentityResult {
  InstanceIdentityDocument doc;
  Error error;
};

// Reads the instance id, the identity document, the region when the document has none, and
// logs the IAM information. Off EC2 it fails within the metadata time-out.
IdentityResult GetInstanceIdentity(const ClientConfig& config);
IdentityResult GetInstanceIdentity();

struct EnvDiagnostics {
  std::string text;
  // The shared credentials file that the AWS clients should use from now on ("" for no
  // change): /root/.aws/credentials when no other place is configured and that file exists.
  std::string forcedSharedCredentialsFile;
};

// Describes the key variables and the shared credentials file; never shows a key's value and
// never writes the environment.
EnvDiagnostics ExamineEnvVars(const EnvLookup& env);
// The same on the process environment; a forced file becomes the process-wide override of the
// AWS clients' shared credentials file.
std::string ExamineEnvVars();

// The path whose presence the last fall-back checks (tests point it elsewhere).
inline std::string& RootCredentialsPath() {
  static std::string path = "/root/.aws/credentials";
  return path;
}

}  // namespace qn::aws
