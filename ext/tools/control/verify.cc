/*
 * Checks a detached OpenPGP signature over a file and names the signer. VerifyCommand opens the
 * file, reads the signature into memory and passes both to VerifyDetached with the key block it
 * holds. That builds a key ring from the block, lets the library pull the file through ReadFd, and
 * accepts only if there is a signature and each one is good. FirstIdentity then supplies the name
 * to print.
 */
#include <fcntl.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/common/common.h"
#include "core/main/confloader/external/external.h"
#include "core/main/flags.h"
#include "ext/sysio/file.h"
#include "ext/tools/control/commands.h"

namespace norrix::tools::control {
namespace {

using main::confloader::external::ExpandEnv;

Error RnpError(rnp_result_t r) { return Error::Foreign(rnp_result_to_string(r)); }

// Owners of the library's handles.
template <typename T, rnp_result_t (*Destroy)(T)>
struct Handle {
  // Open to access because the library's create functions fill it in through its address. Copying
  // is disabled since two owners would destroy the same handle twice.
  T p = nullptr;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Destroy(p); }
};
using Ffi = Handle<rnp_ffi_t, rnp_ffi_destroy>;
using Input = Handle<rnp_input_t, rnp_input_destroy>;
using Verify = Handle<rnp_op_verify_t, rnp_op_verify_destroy>;
using Key = Handle<rnp_key_handle_t, rnp_key_handle_destroy>;
// Strings handed out by the library have to go back to it, not to free or delete.
struct Text {
  char* p = nullptr;
  ~Text() { rnp_buffer_destroy(p); }
};

// The signed data, read as the check goes; an endless source (a device, a pipe that never ends)
// stops at kMaxSignedSize.
struct DataSource {
  int fd;
  // The total runs across calls. This and the two fields below outlive the callback, which can
  // tell the library only that it failed, not why.
  uint64_t total = 0;
  bool too_large = false;
  std::string error;
};

// Returning true with a count of zero tells the library that the data has ended.
bool ReadFd(void* ctx, void* buf, size_t len, size_t* read) {
  auto* src = static_cast<DataSource*>(ctx);
  while (true) {
    ssize_t n = ::read(src->fd, buf, len);
    if (n >= 0) {
      src->total += static_cast<uint64_t>(n);
      // The bytes just read are already counted, so a file of exactly kMaxSignedSize passes and
      // one byte more fails.
      if (src->total > kMaxSignedSize) {
        src->too_large = true;
        return false;
      }
      *read = static_cast<size_t>(n);
      return true;
    }
    // A read interrupted by a signal is tried again. Other errors are turned into text at once,
    // before a later call can change errno.
    if (errno != EINTR) {
      src->error = std::strerror(errno);
      return false;
    }
  }
}

// The first user ID of the key, or of its primary key when it is a subkey.
std::string FirstIdentity(rnp_ffi_t ffi, rnp_key_handle_t key) {
  // Declared outside the block below because key may be pointed at this handle and is used until
  // the function returns.
  Key primary;
  bool sub = false;
  // Signatures are often made with a subkey, and user IDs belong to the primary key.
  if (rnp_key_is_sub(key, &sub) == RNP_SUCCESS && sub) {
    Text grip;
    if (rnp_key_get_primary_grip(key, &grip.p) != RNP_SUCCESS || grip.p == nullptr ||
        rnp_locate_key(ffi, "grip", grip.p, &primary.p) != RNP_SUCCESS || primary.p == nullptr) {
      return "";
    }
    key = primary.p;
  }
  size_t count = 0;
  // The name is only for display: when there is none the result is "", and the verdict on the
  // signature stays the same.
  if (rnp_key_get_uid_count(key, &count) != RNP_SUCCESS || count == 0) return "";
  Text uid;
  if (rnp_key_get_uid_at(key, 0, &uid.p) != RNP_SUCCESS || uid.p == nullptr) return "";
  return uid.p;
}

// The library writes its own diagnostics for malformed input to standard error; the error it
// returns says what matters, so they are kept from the user while it runs.
class QuietStderr {
 public:
  // Acts on the descriptor of the whole process, so other threads are silenced too. If the
  // original cannot be saved, nothing is redirected, since it could not be put back.
  QuietStderr() {
    saved_ = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
    if (null >= 0) ::close(null);
  }
  ~QuietStderr() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_ = -1;
};

Result<int> Open(const std::string& path) {
  int fd = ::open(ExpandEnv(path).c_str(), O_RDONLY | O_CLOEXEC);
  // The message shows the path as it was given, while the open uses the expanded one.
  if (fd < 0) return std::unexpected(Error::Foreign("open " + path + ": " + std::strerror(errno)));
  return fd;
}

}  // namespace

Result<std::string> VerifyDetached(std::string_view key_block, int data_fd,
                                   std::string_view signature) {
  // Declared first and so destroyed last: standard error stays quiet while the library's handles
  // are torn down as well.
  QuietStderr quiet;
  Ffi ffi;
  Input keys;
  // Each later call runs only if r still holds success, so the first failure is the one reported
  // below.
  rnp_result_t r = rnp_ffi_create(&ffi.p, "GPG", "GPG");
  if (r == RNP_SUCCESS) {
    // The final false means the library does not copy the bytes, so key_block has to stay valid
    // while the input is in use.
    r = rnp_input_from_memory(&keys.p, reinterpret_cast<const uint8_t*>(key_block.data()),
                              key_block.size(), false);
  }
  // Public keys only: the ring trusts exactly what the block holds.
  if (r == RNP_SUCCESS) r = rnp_import_keys(ffi.p, keys.p, RNP_LOAD_SAVE_PUBLIC_KEYS, nullptr);
  if (r != RNP_SUCCESS) {
    return std::unexpected(newError("failed to create keyring").Base(RnpError(r)));
  }
  auto fail = [](Error cause) {
    return std::unexpected(newError("failed to verify signature").Base(std::move(cause)));
  };
  if (signature.size() > kMaxSignatureSize) {
    return fail(errors::New("signature larger than ", kMaxSignatureSize, " bytes"));
  }
  // The operation is declared after the inputs it reads, so it is destroyed before them.
  Input data, sig;
  Verify op;
  DataSource src{data_fd};
  // No close callback is given: the descriptor remains the caller's to close.
  r = rnp_input_from_callback(&data.p, ReadFd, nullptr, &src);
  if (r == RNP_SUCCESS) {
    r = rnp_input_from_memory(&sig.p, reinterpret_cast<const uint8_t*>(signature.data()),
                              signature.size(), false);
  }
  if (r == RNP_SUCCESS) r = rnp_op_verify_detached_create(&op.p, ffi.p, data.p, sig.p);
  // Without this flag one good signature is enough for the library, even next to bad ones.
  if (r == RNP_SUCCESS) r = rnp_op_verify_set_flags(op.p, RNP_VERIFY_REQUIRE_ALL_SIGS);
  if (r == RNP_SUCCESS) r = rnp_op_verify_execute(op.p);
  // The reasons recorded by ReadFd are looked at before r, which would show only a general failure
  // for them.
  if (src.too_large) return fail(errors::New("file larger than ", kMaxSignedSize, " bytes"));
  if (!src.error.empty()) return fail(Error::Foreign("read: " + src.error));
  if (r != RNP_SUCCESS) return fail(RnpError(r));

  // The library requires every signature to be good; check it here as well, and that there is one.
  size_t count = 0;
  if ((r = rnp_op_verify_get_signature_count(op.p, &count)) != RNP_SUCCESS)
    return fail(RnpError(r));
  // With no signatures the loop below would not run, and the function would return as if the check
  // had passed.
  if (count == 0) return fail(errors::New("no signature"));
  std::string signer;
  for (size_t i = 0; i < count; ++i) {
    rnp_op_verify_signature_t s = nullptr;
    if ((r = rnp_op_verify_get_signature_at(op.p, i, &s)) != RNP_SUCCESS) return fail(RnpError(r));
    if ((r = rnp_op_verify_signature_get_status(s)) != RNP_SUCCESS) return fail(RnpError(r));
    Key key;
    if ((r = rnp_op_verify_signature_get_key(s, &key.p)) != RNP_SUCCESS || key.p == nullptr) {
      // A missing key can come with a success code, which would make a misleading message, so it
      // is reported as a key not found.
      return fail(RnpError(r == RNP_SUCCESS ? RNP_ERROR_KEY_NOT_FOUND : r));
    }
    // The first signature gives the name; the others are still checked.
    if (i == 0) signer = FirstIdentity(ffi.p, key.p);
  }
  return signer;
}

Error VerifyCommand::Execute(const std::vector<std::string>& args) {
  main::FlagSet flags("verify");
  flags.String("sig", "", "Path to the signature file");
  std::string err;
  if (!flags.Parse(args, err)) {
    (void)sysio::WriteAll(STDERR_FILENO, err);
    // The full text with the usage has gone to standard error, and its first line alone becomes
    // the returned error.
    return flags.HelpRequested() ? ErrHelp() : errors::New(err.substr(0, err.find('\n')));
  }
  if (flags.Args().empty() || flags.Args()[0].empty()) return newError("empty file path.");
  const std::string& path = flags.Args()[0];
  std::string sig_path = flags.GetString("sig");
  // Without the flag, "a.zip" is checked against "a.zip.sig".
  if (sig_path.empty()) sig_path = path + ".sig";

  auto data_fd = Open(path);
  if (!data_fd) return newError("failed to open file: ", path).Base(data_fd.error());
  // Closes the descriptor on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*data_fd};
  auto sig_fd = Open(sig_path);
  if (!sig_fd) return newError("failed to open file ", sig_path).Base(sig_fd.error());
  std::string signature;
  {
    // The inner scope closes the signature file as soon as it has been read, before the check
    // starts.
    Closer sig_closer{*sig_fd};
    auto read = sysio::ReadAll(*sig_fd, kMaxSignatureSize);
    if (!read) return newError("failed to verify signature").Base(read.error());
    signature = std::move(*read);
  }
  // The file is read once, from the start, through the descriptor opened above, so replacing the
  // path meanwhile does not change what is checked.
  auto signer = VerifyDetached(key_block_, *data_fd, signature);
  if (!signer) return signer.error();
  return sysio::WriteAll(STDOUT_FILENO, "Signed by: " + *signer + "\n");
}

void RegisterVerify(std::string key_block) {
  common::Must(RegisterCommand(std::make_unique<VerifyCommand>(std::move(key_block))));
}

}  // namespace norrix::tools::control
