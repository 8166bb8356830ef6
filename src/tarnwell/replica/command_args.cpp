#include "tarnwell/replica/command_args.h"

#include "base/file.h"

namespace tarnwell {

namespace {

Error badArg(const Error& err) { return Error::Typed(err.message(), BadReplicaArg{}, {err}); }

}  // namespace

bool IsBadReplicaArg(const Error& err) { return base::As<BadReplicaArg>(err) != nullptr; }

Result<std::shared_ptr<ReplicaClient>> NewReplicaClientFromArg(const std::string& arg) {
  if (arg.empty()) return badArg(Error::New("empty path or URL"));
  if (arg.find("://") != std::string::npos) {
    auto client = NewReplicaClientFromURL(arg);
    if (!client) return badArg(client.error());
    return client;
  }
  auto abs = base::Abs(arg);
  if (!abs) return abs.error();
  // A local directory is what a file:// URL names: the same client, made
  // from the path as it is (no URL escapes to undo).
  ParsedReplicaURL local;
  local.scheme = "file";
  local.urlPath = *abs;
  return NewReplicaClientFromParts(local);
}

void TXIDFlag(base::FlagSet& fs, const std::string& name, pgf::TXID* target, std::string usage) {
  *target = 0;
  fs.Func(
      name, "hex",
      [target](const std::string& value) -> Error {
        auto t = pgf::ParseTXID(value);
        if (!t || *t == 0) return Error::New("want a nonzero 16-digit hexadecimal transaction ID");
        *target = *t;
        return Error();
      },
      std::move(usage));
}

}  // namespace tarnwell
