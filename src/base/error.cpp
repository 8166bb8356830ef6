/*
 * Builds errors as shared nodes and searches the trees they form. Failures made here go through
 * Wrapping, which allocates a fresh node, so copies share an identity while errors with equal text
 * stay distinct. Wrap and Join put a new node above existing ones, which the searches then reach
 * depth first.
 */
#include "base/error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

namespace base {

namespace {
// The accessors return references, so the success case needs objects that outlive the call.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string message) { return Wrapping(std::move(message), {}); }

Error Error::Wrapping(std::string message, std::vector<Error> causes) {
  Error e;
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  for (auto& c : causes) {
    // Successes are dropped here, so the recursive searches never meet an empty cause.
    if (c) rep->causes.push_back(std::move(c));
  }
  e.rep_ = std::move(rep);
  return e;
}

const std::string& Error::message() const { return rep_ ? rep_->message : kEmpty; }
const std::vector<Error>& Error::causes() const { return rep_ ? rep_->causes : kNoCauses; }

std::ostream& operator<<(std::ostream& os, const Error& err) {
  return os << (err ? std::string_view(err.message()) : std::string_view("<nil>"));
}

bool Is(const Error& err, const Error& target) {
  // Success matches only success: Is(Error(), ErrEOF) is false, Is(Error(), Error()) true.
  if (!err) return !target;
  if (err == target) return true;
  for (const Error& c : err.causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view prefix) {
  if (!cause) return cause;
  std::string msg(prefix);
  msg += ": ";
  msg += cause.message();
  return Error::Wrapping(std::move(msg), {cause});
}

Error Join(std::vector<Error> errs) {
  std::string msg;
  std::vector<Error> failed;
  for (auto& e : errs) {
    if (!e) continue;
    if (!msg.empty()) msg += "\n";
    msg += e.message();
    failed.push_back(std::move(e));
  }
  // Even a single failure gets a new node, so the result differs from it under == but still
  // matches it under Is.
  if (failed.empty()) return Error();
  return Error::Wrapping(std::move(msg), std::move(failed));
}

Error SysError(std::string_view op, std::string_view path, int code) {
  std::string msg(op);
  if (!path.empty()) {
    msg += " ";
    msg += path;
  }
  msg += ": ";
  msg += std::strerror(code);
  return Error::Typed(std::move(msg), SysErrno{code});
}

int ErrnoOf(const Error& err) {
  const SysErrno* s = As<SysErrno>(err);
  return s ? s->code : 0;
}

bool HasErrno(const Error& err, int code) {
  if (!err) return false;
  // The pointer form of any_cast gives null for an empty or different payload, so such errors fall
  // through to their causes. A mismatched code falls through too: with ENOENT and EEXIST joined in
  // that order, ErrnoOf reports ENOENT, yet asking here for EEXIST succeeds.
  if (const SysErrno* s = std::any_cast<SysErrno>(err.payload()); s && s->code == code) return true;
  for (const Error& c : err.causes()) {
    if (HasErrno(c, code)) return true;
  }
  return false;
}

// Identity is fixed by this one call; another New("EOF") would not match under Is.
const Error ErrEOF = Error::New("EOF");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrShortBuffer = Error::New("short buffer");
const Error ErrShortWrite = Error::New("short write");
const Error ErrClosedPipe = Error::New("io: read/write on closed pipe");
const Error ErrNotExist = Error::New("file does not exist");
const Error ErrExist = Error::New("file already exists");
const Error ErrNotRegular = Error::New("not a regular file");
const Error ErrNoValue = Error::New("result holds no value");

namespace result_detail {
// A program that reads a value it does not have is wrong beyond recovery;
// going on with a made-up value would only move the damage elsewhere.
void NoValueAccess(const Error& err) {
  std::fprintf(stderr, "base::Result: value read from a failed result: %s\n", err.message().c_str());
  std::abort();
}
}  // namespace result_detail

// SysError does not wrap the named errors, so a failure carrying ENOENT is recognised by its code
// alone.
bool IsNotExist(const Error& err) { return Is(err, ErrNotExist) || HasErrno(err, ENOENT); }
bool IsExist(const Error& err) { return Is(err, ErrExist) || HasErrno(err, EEXIST); }

}  // namespace base
