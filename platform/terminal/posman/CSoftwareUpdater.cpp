#include "posman/CSoftwareUpdater.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "PlatformHooks.h"
#include "PlatformSettings.h"

namespace posman {
namespace {

namespace fs = std::filesystem;
constexpr const char* MANIFEST = "manifest.json";
constexpr const char* SIGNATURE = "manifest.sig";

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

std::string readAll(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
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

// Unpacks the archive into dir with libarchive's secure flags (no "..", no
// writing through symbolic links) and no absolute entry names; regular files and
// folders only. Returns the regular files' relative paths, or an error.
bool unpack(const std::string& package, const fs::path& dir, std::set<std::string>& files, std::string& error)
{
    std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), archive_read_free);
    std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(), archive_write_free);
    archive_read_support_format_tar(in.get());
    archive_read_support_filter_all(in.get());
    // Entries are written below dir (an absolute path), so absolute names are
    // refused here, before the entry's path is prefixed.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_filename(in.get(), package.c_str(), 16384) != ARCHIVE_OK) {
        error = archive_error_string(in.get()) ? archive_error_string(in.get()) : "cannot open the package";
        return false;
    }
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
        archive_entry_set_pathname(entry, (dir / name).c_str());
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
            error = name + ": " + (archive_error_string(out.get()) ? archive_error_string(out.get()) : "refused");
            return false;
        }
        const void* block;
        size_t size;
        la_int64_t offset;
        int d;
        while ((d = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK)
            if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
                error = name + ": " + archive_error_string(out.get());
                return false;
            }
        if (d != ARCHIVE_EOF || archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
            error = name + ": cut short";
            return false;
        }
        if (type == AE_IFREG)
            files.insert(relative);
    }
    if (r != ARCHIVE_EOF) {
        error = archive_error_string(in.get()) ? archive_error_string(in.get()) : "damaged package";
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
    std::set<std::string> files;
    std::string error;
    if (!unpack(m_package, work, files, error))
        return fail(error);
    if (!files.erase(MANIFEST))
        return fail(std::string("no ") + MANIFEST);
    const bool hasSignature = files.erase(SIGNATURE) > 0;

    // The signature is checked before anything in the manifest is believed.
    PKey key(nullptr, EVP_PKEY_free);
    if (!packageKey(key, error))
        return fail(error);
    if (key) {
        if (!hasSignature)
            return fail("package is not signed");
        if (!signatureValid(key.get(), readAll(work / MANIFEST), readAll(work / SIGNATURE)))
            return fail("bad package signature");
        say("Signature verified");
    }

    nlohmann::json manifest;
    try {
        std::ifstream in(work / MANIFEST);
        manifest = nlohmann::json::parse(in);
        m_restart = manifest.at("restart").get<int>();
        if (m_restart < RESTART_NONE || m_restart > RESTART_REQUIRED)
            return fail("restart decision out of range");
        std::set<std::string> listed;
        for (const auto& f : manifest.at("files")) {
            const std::string path = fs::path(f.at("path").get<std::string>()).lexically_normal().generic_string();
            if (!files.count(path))
                return fail("missing file " + path);
            if (sha256Hex(work / path) != f.at("sha256").get<std::string>())
                return fail("checksum mismatch: " + path);
            listed.insert(path);
            say("Verified " + path);
        }
        if (listed.size() != files.size())
            return fail("package holds files that the manifest does not list");
    } catch (const nlohmann::json::exception& e) {
        return fail(std::string("manifest: ") + e.what());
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
