/*
 * Finds out which EC2 instance the agent runs on, and describes which AWS credentials the
 * environment offers. GetInstanceIdentity questions the metadata service step by step and puts
 * failures into the result's error field. ExamineEnvVars with a lookup only reports, while the
 * form without arguments also installs the forced credentials path as the process-wide override,
 * so it should run before clients resolve their credentials file.
 */
#include "cloud/aws/identity.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "log/log.h"
#include "runtime/pretty_print.h"

namespace qn::aws {
namespace {

// How the logs show the records.
struct DocView {
  static constexpr std::string_view kPrettyTypeName = "ec2metadata.EC2InstanceIdentityDocument";
  const InstanceIdentityDocument& d;
  template <typename F>
  void PrettyFields(F&& field) const {
    field("AvailabilityZone", d.AvailabilityZone);
    field("PrivateIP", d.PrivateIP);
    // Logged as an empty string whatever the document holds.
    field("Version", std::string());
    field("Region", d.Region);
    field("InstanceID", d.InstanceID);
    field("InstanceType", d.InstanceType);
    field("AccountID", d.AccountID);
    field("ImageID", d.ImageID);
  }
};

struct IAMView {
  static constexpr std::string_view kPrettyTypeName = "ec2metadata.EC2IAMInfo";
  const IAMInfo& i;
  template <typename F>
  void PrettyFields(F&& field) const {
    field("Code", i.Code);
    field("LastUpdated", i.LastUpdated);
    field("InstanceProfileArn", i.InstanceProfileArn);
    field("InstanceProfileID", i.InstanceProfileID);
  }
};

// True for a directory as well, and false when stat fails for another reason, such as a missing
// permission on the path.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string get(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  return v ? *v : std::string();
}

}  // namespace

IdentityResult GetInstanceIdentity(const ClientConfig& config) {
  MetadataClient md(config);
  IdentityResult r;
  // The instance id request serves as a probe for the service. Its own error is replaced by one
  // fixed message, since failing here is normal outside EC2.
  if (auto id = md.InstanceID(); !id.ok()) {
    r.error = Error("EC2 metadata not available or agent not running within an EC2 instance");
    return r;
  }
  auto doc = md.IdentityDocument();
  if (!doc.ok()) {
    // r.doc hasn't been filled yet, so this logs a record with its initial values, next to the
    // real error returned below.
    log::Println("EC2 identity:", runtime::prettyPrint(true, false, "", DocView{r.doc}));
    r.error = doc.error();
    return r;
  }
  r.doc = std::move(*doc);
  if (r.doc.Region.empty()) {
    auto region = md.Region();
    if (!region.ok()) {
      log::Println("EC2 GetRegion failed:", region.error().message());
      r.error = region.error();
      return r;
    }
    if (region->empty()) {
      log::Println("EC2 GetRegion failed:", "");
      return r;
    }
  }
  if (r.doc.InstanceID.empty()) {
    log::Print("EC2 blank InstanceID");
    r.error = Error("EC2 blank InstanceID");
    return r;
  }
  // IAM information is only logged; an instance without a role fails this request and still gets a
  // valid identity.
  if (auto info = md.GetIAMInfo(); info.ok()) {
    log::Printf("EC2 IAMinfo: {}", runtime::pretty_internal::Source(IAMView{*info}));
  }
  return r;
}

IdentityResult GetInstanceIdentity() {
  return GetInstanceIdentity(ClientConfig::FromEnvironment());
}

// The text joins two findings: which keys are set, and which credentials file applies. A missing
// key id is reported before a missing secret. Key values never enter the text, only variable names
// and paths.
EnvDiagnostics ExamineEnvVars(const EnvLookup& env) {
  std::string a;
  if (get(env, "AWS_ACCESS_KEY_ID").empty() && get(env, "AWS_ACCESS_KEY").empty()) {
    a = "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set";
  } else if (get(env, "AWS_SECRET_ACCESS_KEY").empty() && get(env, "AWS_SECRET_KEY").empty()) {
    a = "AWS_SECRET_ACCESS_KEY / AWS_SECRET_KEY not set";
  } else {
    a = "AWS_*_KEY set";
  }
  EnvDiagnostics d;
  if (std::string f = get(env, "AWS_SHARED_CREDENTIALS_FILE"); !f.empty()) {
    d.text = exists(f) ? fmt::format("{}; using AWS_SHARED_CREDENTIALS_FILE = {}", a, f)
                       : fmt::format("{}; AWS_SHARED_CREDENTIALS_FILE {} does not exist", a, f);
    return d;
  }
  // The first variable that isn't empty decides, even if its file is missing: with HOME=/home/x
  // and no file there, USERPROFILE and the root path are not tried.
  for (const char* var : {"HOME", "USERPROFILE"}) {
    std::string dir = get(env, var);
    if (dir.empty()) continue;
    std::string path = dir + "/.aws/credentials";
    d.text = exists(path) ? fmt::format("{}; using {} for {}", a, var, path)
                          : fmt::format("{}; {} is {} but {} does not exist", a, var, dir, path);
    return d;
  }
  const std::string& root = RootCredentialsPath();
  if (!exists(root)) {
    d.text = a + "; creds file not found";
    return d;
  }
  // Reached only with no file variable, no home directory and an existing root file. The path is
  // just recorded here, so this overload changes no process state and can be tested with a map.
  d.forcedSharedCredentialsFile = root;
  d.text = fmt::format("{}; forced AWS_SHARED_CREDENTIALS_FILE to {}", a, root);
  return d;
}

std::string ExamineEnvVars() {
  EnvDiagnostics d = ExamineEnvVars(ProcessEnv());
  if (!d.forcedSharedCredentialsFile.empty()) {
    // Sets the in-process override instead of the environment variable, because writing the
    // environment is not safe while other threads call getenv.
    SetSharedCredentialsFileOverride(d.forcedSharedCredentialsFile);
  }
  return d.text;
}

}  // namespace qn::aws
