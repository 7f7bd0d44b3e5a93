#include "posman/CSoftwareUpdater.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>

#include <filesystem>
#include <limits>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "PlatformHooks.h"
#include "PlatformSettings.h"

namespace posman {
namespace {

namespace fs = std::filesystem;
constexpr const char* MANIFEST = "manifest.json";
constexpr const char* SIGNATURE = "manifest.sig";
// The manifest and its signature are read into memory: a few kilobytes in
// any real package.
constexpr int64_t MAX_SIGNED_PART = 1024 * 1024;
constexpr int64_t DEFAULT_MAX_PACKAGE_BYTES = 256LL * 1024 * 1024;

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The public key that package manifests must be signed with: none when the
// setting "packageKey" is absent or empty. A key that is named but cannot be
// read as an Ed25519 public key is an error, never "no key".
bool packageKey(PKey& key, std::string& error)
{
    const auto path = platform::settings::text("packageKey", "");
    if (!path) {
        error = "platform settings unreadable";
        return false;
    }
    if (path->empty())
        return true;
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path->c_str(), "r"), std::fclose);
    if (file)
        key.reset(PEM_read_PUBKEY(file.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        key.reset();
        error = "package key " + *path + " is not an Ed25519 public key";
        return false;
    }
    return true;
}

// Ed25519 over the manifest's exact bytes (one shot: the scheme hashes itself).
bool signatureValid(EVP_PKEY* key, const std::string& manifest, const std::string& signature)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size()) == 1;
}

std::string sha256Hex(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    char buffer[8192];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
        EVP_DigestUpdate(ctx.get(), buffer, size_t(in.gcount()));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

// The signed parts of a package, read before anything is written.
struct SignedParts {
    std::optional<std::string> manifest;
    std::optional<std::string> signature;
};

// What the manifest lists for one file.
struct Listed {
    std::string sha256;
    std::optional<int64_t> size;
};

using Archive = std::unique_ptr<archive, decltype(&archive_read_free)>;

std::string archiveError(archive* a, const std::string& fallback)
{
    return archive_error_string(a) ? archive_error_string(a) : fallback;
}

bool openArchive(const std::string& package, Archive& in, std::string& error)
{
    archive_read_support_format_tar(in.get());
    archive_read_support_filter_all(in.get());
    if (archive_read_open_filename(in.get(), package.c_str(), 16384) != ARCHIVE_OK) {
        error = archiveError(in.get(), "cannot open the package");
        return false;
    }
    return true;
}

// The bytes that came out of the archive's compression filters so far: what
// reading it has cost, skipped entries included.
int64_t expanded(archive* in)
{
    return archive_filter_bytes(in, 0);
}

std::string tooLarge(int64_t limit)
{
    return "package unpacks to more than " + std::to_string(limit) + " bytes";
}

// Reads the manifest and its signature out of the package without writing
// anything; every other entry is skipped, and the reading stops once the
// expanded archive passes the limit (a compression bomb costs no disk).
bool readSignedParts(const std::string& package, int64_t limit, SignedParts& parts, std::string& error)
{
    Archive in(archive_read_new(), archive_read_free);
    if (!openArchive(package, in, error))
        return false;
    archive_entry* entry = nullptr;
    int r;
    while ((r = archive_read_next_header(in.get(), &entry)) == ARCHIVE_OK) {
        const std::string name = fs::path(archive_entry_pathname(entry)).lexically_normal().generic_string();
        std::optional<std::string>* part = name == MANIFEST ? &parts.manifest
                                           : name == SIGNATURE ? &parts.signature
                                                               : nullptr;
        if (!part || archive_entry_filetype(entry) != AE_IFREG) {
            if (archive_entry_size(entry) > limit - expanded(in.get())) {
                error = tooLarge(limit);
                return false;
            }
            archive_read_data_skip(in.get());
            continue;
        }
        if (*part) {
            error = "package holds " + name + " twice";
            return false;
        }
        if (archive_entry_size(entry) > MAX_SIGNED_PART) {
            error = name + " is larger than " + std::to_string(MAX_SIGNED_PART) + " bytes";
            return false;
        }
        std::string data(size_t(archive_entry_size(entry)), '\0');
        const la_ssize_t got = archive_read_data(in.get(), data.data(), data.size());
        if (got != la_ssize_t(data.size())) {
            error = name + ": cut short";
            return false;
        }
        *part = std::move(data);
    }
    if (r != ARCHIVE_EOF) {
        error = archiveError(in.get(), "damaged package");
        return false;
    }
    return true;
}

// The files the manifest lists, by normalised path. A size, when given, is
// a whole number of bytes within the package limit.
bool listedFiles(const nlohmann::json& manifest, int64_t limit, std::map<std::string, Listed>& listed,
                 std::string& error)
{
    for (const auto& f : manifest.at("files")) {
        const std::string path = fs::path(f.at("path").get<std::string>()).lexically_normal().generic_string();
        Listed file{f.at("sha256").get<std::string>(), std::nullopt};
        if (f.contains("size")) {
            const auto& size = f.at("size");
            if (!size.is_number_integer() || size.get<int64_t>() < 0 || size.get<int64_t>() > limit) {
                error = "manifest: size of " + path + " is not a number of bytes from 0 to " + std::to_string(limit);
                return false;
            }
            file.size = size.get<int64_t>();
        }
        if (path == MANIFEST || path == SIGNATURE || !listed.emplace(path, file).second) {
            error = "manifest: " + path + " listed twice";
            return false;
        }
    }
    return true;
}

// Unpacks the files the manifest lists into dir with libarchive's secure
// flags (no "..", no writing through symbolic links) and no absolute entry
// names; regular files and folders only. A file the manifest does not list
// is refused before it is written, and a listed one may not grow past the
// size the manifest gives it nor the whole package past the limit. Returns
// the regular files' relative paths, or an error.
bool unpack(const std::string& package, const fs::path& dir, const std::map<std::string, Listed>& listed,
            int64_t limit, std::set<std::string>& files, std::string& error)
{
    Archive in(archive_read_new(), archive_read_free);
    std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(), archive_write_free);
    // Entries are written below dir (an absolute path), so absolute names are
    // refused here, before the entry's path is prefixed.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (!openArchive(package, in, error))
        return false;
    int64_t written = 0;
    archive_entry* entry = nullptr;
    int r;
    while ((r = archive_read_next_header(in.get(), &entry)) == ARCHIVE_OK) {
        const std::string name = archive_entry_pathname(entry);
        const auto type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR) {
            error = "unsupported entry " + name;
            return false;
        }
        const fs::path entryPath(name);
        bool climbs = false;
        for (const auto& part : entryPath)
            climbs = climbs || part == "..";
        if (entryPath.is_absolute() || climbs) {
            error = "unsafe entry " + name;
            return false;
        }
        const std::string relative = entryPath.lexically_normal().generic_string();
        if (relative == MANIFEST || relative == SIGNATURE) {
            archive_read_data_skip(in.get()); // read already; never installed
            continue;
        }
        int64_t allowed = 0; // bytes this entry may write
        if (type == AE_IFREG) {
            const auto file = listed.find(relative);
            if (file == listed.end()) {
                error = "package holds files that the manifest does not list";
                return false;
            }
            allowed = file->second.size.value_or(limit - written);
            if (archive_entry_size(entry) > allowed) {
                error = file->second.size ? relative + " is larger than the manifest says" : tooLarge(limit);
                return false;
            }
        }
        archive_entry_set_pathname(entry, (dir / name).c_str());
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
            error = name + ": " + archiveError(out.get(), "refused");
            return false;
        }
        const void* block;
        size_t size;
        la_int64_t offset;
        int d;
        while ((d = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
            // The header's size is checked above; the data is held to it too.
            if (offset < 0 || int64_t(size) > allowed - offset || int64_t(size) > limit - written) {
                error = relative + " is larger than the manifest says";
                return false;
            }
            if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
                error = name + ": " + archiveError(out.get(), "cannot write");
                return false;
            }
            written += int64_t(size);
        }
        if (d != ARCHIVE_EOF || archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
            error = name + ": cut short";
            return false;
        }
        if (type == AE_IFREG)
            files.insert(relative);
    }
    if (r != ARCHIVE_EOF) {
        error = archiveError(in.get(), "damaged package");
        return false;
    }
    return true;
}

} // namespace

void CSoftwareUpdater::say(const std::string& line) const
{
    if (m_output)
        m_output(line);
}

bool CSoftwareUpdater::fail(const std::string& line) const
{
    say("error: " + line);
    return false;
}

std::optional<int64_t> CSoftwareUpdater::maxPackageBytes()
{
    const auto bytes = platform::settings::integer("packageMaxBytes", DEFAULT_MAX_PACKAGE_BYTES);
    if (!bytes || *bytes < 1 || *bytes > std::numeric_limits<long>::max())
        return std::nullopt;
    return bytes;
}

bool CSoftwareUpdater::updateSoftware()
{
    m_signed = m_unsigned = 0;
    m_restart = RESTART_NONE;
    std::optional<std::string> staging = platform::hooks().stagingDir;
    if (!staging)
        staging = platform::settings::text("stagingDir", "/var/lib/ulvo/staging");
    if (!staging)
        return fail("no staging folder");
    std::error_code ec;
    fs::create_directories(*staging, ec);
    const fs::path work = fs::path(*staging) / ".incoming";
    fs::remove_all(work, ec);
    if (!fs::create_directory(work, ec))
        return fail("cannot create " + work.string());
    struct Cleanup {
        fs::path dir;
        ~Cleanup() { std::error_code e; fs::remove_all(dir, e); }
    } cleanup{work};

    say("Unpacking " + m_package);
    const std::optional<int64_t> limit = maxPackageBytes();
    if (!limit)
        return fail("packageMaxBytes is not a number of bytes from 1 to " +
                    std::to_string(std::numeric_limits<long>::max()));
    std::string error;
    SignedParts parts;
    if (!readSignedParts(m_package, *limit, parts, error))
        return fail(error);
    if (!parts.manifest)
        return fail(std::string("no ") + MANIFEST);

    // The signature is checked before anything in the manifest is believed
    // and before anything is unpacked.
    PKey key(nullptr, EVP_PKEY_free);
    if (!packageKey(key, error))
        return fail(error);
    if (key) {
        if (!parts.signature)
            return fail("package is not signed");
        if (!signatureValid(key.get(), *parts.manifest, *parts.signature))
            return fail("bad package signature");
        say("Signature verified");
    }

    std::map<std::string, Listed> listed;
    try {
        const nlohmann::json manifest = nlohmann::json::parse(*parts.manifest);
        m_restart = manifest.at("restart").get<int>();
        if (m_restart < RESTART_NONE || m_restart > RESTART_REQUIRED)
            return fail("restart decision out of range");
        if (!listedFiles(manifest, *limit, listed, error))
            return fail(error);
    } catch (const nlohmann::json::exception& e) {
        return fail(std::string("manifest: ") + e.what());
    }

    std::set<std::string> files;
    if (!unpack(m_package, work, listed, *limit, files, error))
        return fail(error);
    for (const auto& [path, file] : listed) {
        if (!files.count(path))
            return fail("missing file " + path);
        if (sha256Hex(work / path) != file.sha256)
            return fail("checksum mismatch: " + path);
        say("Verified " + path);
    }
    // Every file checked: move them into the staging folder.
    for (const auto& path : files) {
        const fs::path target = fs::path(*staging) / path;
        fs::create_directories(target.parent_path(), ec);
        fs::rename(work / path, target, ec);
        if (ec)
            return fail("cannot install " + path + ": " + ec.message());
        say("Installed " + path);
        ++(key ? m_signed : m_unsigned);
    }
    if (m_unsigned)
        say("warning: " + std::to_string(m_unsigned) + " unsigned file(s) installed (no package key configured)");
    return true;
}

} // namespace posman
