// The rules of an update package, shared by the updater, which installs only what they
// allow, and by the vendor API service, which publishes nothing they refuse: member
// names, the signed manifest, and the check of an archive against it.
#pragma once

#include "package/zip_reader.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::package {

inline constexpr const char* kManifestName = "velmora-manifest.json";
inline constexpr const char* kSignatureName = "velmora-manifest.sig";
inline constexpr const char* kPublicKeyFile = "velmora-update.pub";

using PublicKey = std::vector<unsigned char>; // Ed25519, 32 bytes

struct ListedFile {
    std::string name;
    std::uint64_t size = 0;
    std::string sha256; // lowercase hexadecimal
};

struct Manifest {
    std::string tipo;
    std::int64_t updateId = 0;
    std::vector<ListedFile> files;
};

// Why a member name cannot be installed, "" when it can: it must be relative UTF-8 with
// "/" between non-empty components, none of them "." or "..", without control
// characters, backslashes or characters Windows forbids in names (a folder entry ends in
// "/").
std::string MemberNameRefusal(const std::string& name);

// The names an installation keeps for itself (letter case aside): the update state, the
// updater's log, the manifest and its signature. A package may not carry them.
bool IsReservedName(const std::string& name);

// Why an archive's directory cannot be a package, "" when it can: a refused or reserved
// name, a name twice (letter case aside), a name that is a file and a folder at once, a
// symbolic link, encryption, a patch set, a compression method other than 0 and 8.
// The manifest and the signature, at the root, are the archive's own.
std::string DirectoryRefusal(const std::vector<ZipEntry>& entries);

bool ParseManifest(const std::string& text, Manifest& manifest, std::string& err);
// One line of JSON: "tipo", "update_id", "arquivos" [{"nome", "tamanho", "sha256"}].
std::string ManifestText(const Manifest& manifest);

// The keys in a velmora-update.pub (one base64 key a line; others are skipped).
bool LoadPublicKeys(const std::string& file, std::vector<PublicKey>& keys, std::string& err);

struct VerifiedPackage {
    Manifest manifest;
    std::vector<ZipEntry> members; // folder entries and listed files, in the archive's order
};

// Checks an archive before anything of it is written: the directory, the manifest's
// signature by one of keys, its product and update number, and that the archive holds
// exactly the listed files with their listed sizes. The files' digests are checked
// while they are extracted.
bool VerifyPackage(const std::string& zipFile, const std::vector<PublicKey>& keys, const std::string& tipo,
                   std::int64_t updateId, VerifiedPackage& out, std::string& err);

} // namespace velmora::package
