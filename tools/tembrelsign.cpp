// Release signing for update manifests.
//
//   tembrel-sign keygen <private-key> <public-key>
//   tembrel-sign sign <private-key> <manifest.json>
//   tembrel-sign verify <public-key> <manifest.json>
//
// keygen writes the 64-byte secret key readable by its owner only and
// refuses to put it inside a Git working tree, where it could be committed
// by accident; the 32-byte public key is what the build setting
// TEMBREL_UPDATE_PUBLIC_KEY names. sign writes the detached 64-byte
// signature next to the manifest as "<manifest>.sig" and checks it before
// it replaces an older one.
#include <sodium.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tb {

namespace {

// Also the rule that sign enforces: a key file with any group or other bit set is refused.
constexpr mode_t kPrivateMode = 0600;
// Used for the public key and for signatures, which others have to be able to read.
constexpr mode_t kPublicMode = 0644;
// The limit is 2 MiB and is shared by sign and verify, so a manifest accepted for signing is never
// too large to verify.
constexpr size_t kMaxManifestBytes = 2097152;

// Returns the exit code 1, so that callers can report and leave in one statement. Wrong usage
// returns 2 instead.
int fail(const std::string& message)
{
    std::fprintf(stderr, "tembrel-sign: %s\n", message.c_str());
    return 1;
}

std::string systemError(const std::string& what, const std::string& path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

// Works on the text alone: "a/b/key" gives "a/b", "key" gives "." and "/key" gives "/". The parent
// of "/" is "/" again, which loops that climb must watch for.
std::string parentOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// The folder the path lies in, resolved, or empty when it does not exist.
std::string resolvedFolder(const std::string& path)
{
    char buffer[PATH_MAX];
    // The parent is resolved rather than the path itself, since the key file does not exist yet.
    // Links are followed, so the Git check climbs through the real folders.
    if (!realpath(parentOf(path).c_str(), buffer))
        return {};
    return buffer;
}

// Climbs from the folder to the root, so "/home/u/repo/keys" is refused because of
// "/home/u/repo/.git". The folder must be absolute, as resolvedFolder returns it: a relative one
// would settle on "." and never reach the end.
bool insideGitTree(std::string folder)
{
    while (!folder.empty()) {
        struct stat info;
        // Any kind of entry counts, because in linked worktrees and submodules .git is a file and
        // not a folder.
        if (lstat((folder + "/.git").c_str(), &info) == 0)
            return true;
        // Without this stop the loop would stay at "/" forever.
        if (folder == "/")
            break;
        folder = parentOf(folder);
    }
    return false;
}

// Reads the file to its end but gives up once more than limit bytes have arrived, which bounds
// memory whatever the file's size. A file of exactly limit bytes is accepted. On failure error is
// set, and data may hold the part already read.
bool readFile(const std::string& path, std::vector<unsigned char>& data, size_t limit,
              std::string& error)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = systemError("cannot open", path);
        return false;
    }
    data.clear();
    unsigned char chunk[65536];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0) {
            // A signal interrupted the read before any data came, so it is simply repeated.
            if (errno == EINTR)
                continue;
            error = systemError("cannot read", path);
            close(fd);
            return false;
        }
        if (got == 0)
            break;
        data.insert(data.end(), chunk, chunk + got);
        if (data.size() > limit) {
            error = path + " is larger than " + std::to_string(limit) + " bytes";
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

// One write may take fewer bytes than asked. If 40 of 64 bytes are taken, the pointer moves on by
// 40 and the loop writes the other 24. False means a write failed, possibly after part of the data
// was written.
bool writeAll(int fd, const unsigned char* data, size_t size)
{
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= size_t(written);
    }
    return true;
}

// Writes through a temporary file in the same folder and renames it over
// the target, so a reader never sees half a key or half a signature.
bool replaceFile(const std::string& path, const unsigned char* data, size_t size, mode_t mode,
                 std::string& error)
{
    std::string temporary = path + ".XXXXXX";
    // mkstemp overwrites the six X characters in place and needs a writable, null-terminated
    // buffer. The name it chose is copied back for the rename and the clean-up.
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        error = systemError("cannot create a file beside", path);
        return false;
    }
    temporary = name.data();
    // mkstemp creates the file for its owner only, and fchmod then sets the wanted mode regardless
    // of the umask. The fsync comes before the rename, so the new name does not point at data that
    // has not been flushed.
    const bool ok = fchmod(fd, mode) == 0 && writeAll(fd, data, size) && fsync(fd) == 0;
    // close runs in every case, while rename is reached only if all earlier steps succeeded. On
    // failure the temporary file is removed and an existing target keeps its old content.
    if (close(fd) != 0 || !ok || rename(temporary.c_str(), path.c_str()) != 0) {
        error = systemError("cannot write", path);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

int keygen(const std::string& privatePath, const std::string& publicPath)
{
    // Both folder checks come before the key pair is made, so a refusal leaves no secret in memory
    // or on disk.
    const std::string folder = resolvedFolder(privatePath);
    if (folder.empty())
        return fail("the folder of " + privatePath + " does not exist");
    if (insideGitTree(folder))
        return fail("refusing to write a private key inside a Git working tree: " + privatePath);

    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(publicKey, secretKey);

    // O_EXCL: an existing key is never overwritten, since every installed
    // build trusts only the key it was made with.
    const int fd = open(privatePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        kPrivateMode);
    if (fd < 0) {
        sodium_memzero(secretKey, sizeof secretKey);
        return fail(systemError("cannot create", privatePath));
    }
    const bool written = fchmod(fd, kPrivateMode) == 0 &&
                         writeAll(fd, secretKey, sizeof secretKey) && fsync(fd) == 0;
    // sodium_memzero is used because a plain memset on a buffer that is not read again may be
    // optimised away.
    sodium_memzero(secretKey, sizeof secretKey);
    if (close(fd) != 0 || !written) {
        // A partly written key is removed. If it stayed, O_EXCL would also refuse the next attempt
        // at this path.
        unlink(privatePath.c_str());
        return fail(systemError("cannot write", privatePath));
    }

    std::string error;
    // Unlike the private key, an existing public key file at this path is replaced.
    if (!replaceFile(publicPath, publicKey, sizeof publicKey, kPublicMode, error))
        return fail(error);
    std::printf("private key: %s (keep it outside the repository)\npublic key: %s\n",
                privatePath.c_str(), publicPath.c_str());
    return 0;
}

int sign(const std::string& privatePath, const std::string& manifestPath)
{
    struct stat info;
    if (stat(privatePath.c_str(), &info) != 0)
        return fail(systemError("cannot open", privatePath));
    // Mode 0640 leaves the group read bit after masking and is refused, while 0600 and 0400 pass.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return fail(privatePath + " is accessible by other users; chmod 600 it first");

    std::string error;
    std::vector<unsigned char> secretKey;
    if (!readFile(privatePath, secretKey, crypto_sign_SECRETKEYBYTES, error))
        return fail(error);
    // Together with the read limit this accepts exactly 64 bytes: 65 already fail in readFile, and
    // 63 are caught here.
    if (secretKey.size() != crypto_sign_SECRETKEYBYTES) {
        sodium_memzero(secretKey.data(), secretKey.size());
        return fail(privatePath + " is not a private key made by keygen");
    }
    std::vector<unsigned char> manifest;
    if (!readFile(manifestPath, manifest, kMaxManifestBytes, error)) {
        sodium_memzero(secretKey.data(), secretKey.size());
        return fail(error);
    }

    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, manifest.data(), manifest.size(), secretKey.data());
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    // An Ed25519 secret key in libsodium's form carries its public key. Checking against that copy
    // exposes a file of the right length whose two halves no longer belong together.
    crypto_sign_ed25519_sk_to_pk(publicKey, secretKey.data());
    // Wiped as soon as the public key is out, ahead of the returns below.
    sodium_memzero(secretKey.data(), secretKey.size());
    if (crypto_sign_verify_detached(signature, manifest.data(), manifest.size(), publicKey) != 0)
        return fail("the fresh signature does not verify; the private key file is damaged");

    const std::string signaturePath = manifestPath + ".sig";
    if (!replaceFile(signaturePath, signature, sizeof signature, kPublicMode, error))
        return fail(error);
    std::printf("signed: %s\n", signaturePath.c_str());
    return 0;
}

int verify(const std::string& publicPath, const std::string& manifestPath)
{
    std::string error;
    std::vector<unsigned char> publicKey;
    std::vector<unsigned char> manifest;
    std::vector<unsigned char> signature;
    // The chain stops at the first file that cannot be read, so error describes that one.
    if (!readFile(publicPath, publicKey, crypto_sign_PUBLICKEYBYTES, error) ||
        !readFile(manifestPath, manifest, kMaxManifestBytes, error) ||
        !readFile(manifestPath + ".sig", signature, crypto_sign_BYTES, error))
        return fail(error);
    // The sizes are tested first because the libsodium call takes no length for the signature or
    // the key. It would read past the end of a shorter buffer.
    if (publicKey.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES ||
        crypto_sign_verify_detached(signature.data(), manifest.data(), manifest.size(),
                                    publicKey.data()) != 0)
        return fail("signature of " + manifestPath + " does not verify");
    std::printf("valid: %s\n", manifestPath.c_str());
    return 0;
}

int usage()
{
    std::fprintf(stderr, "usage: tembrel-sign keygen <private-key> <public-key>\n"
                         "       tembrel-sign sign <private-key> <manifest.json>\n"
                         "       tembrel-sign verify <public-key> <manifest.json>\n");
    return 2;
}

} // namespace

int run(int argc, char** argv)
{
    // The program name, a command and two paths make four, and all three commands take exactly two
    // paths.
    if (argc != 4)
        return usage();
    // Must come before any other libsodium call. It returns 1 if the library was already
    // initialised, so only a negative value is a failure.
    if (sodium_init() < 0)
        return fail("libsodium cannot be initialised");
    // New files start without group or other access, and those meant to be public are opened up by
    // fchmod in replaceFile.
    umask(077);
    const std::string command = argv[1];
    if (command == "keygen")
        return keygen(argv[2], argv[3]);
    if (command == "sign")
        return sign(argv[2], argv[3]);
    if (command == "verify")
        return verify(argv[2], argv[3]);
    return usage();
}

} // namespace tb

int main(int argc, char** argv)
{
    return tb::run(argc, argv);
}
