// Seals, opens and reads the key files of backup archives from the command line, for the
// scripted checks that hold them against another implementation.
//
//   nt-archive-tool seal PUBLIC_KEY_BASE64 SOURCE DESTINATION
//   nt-archive-tool open PRIVATE_KEY_HEX SOURCE DESTINATION
//   nt-archive-tool key-id SOURCE
//   nt-archive-tool wrap PRIVATE_KEY_HEX PASSPHRASE         (prints the key file)
//   nt-archive-tool read-key KEY_FILE PASSPHRASE            (prints id and private key)
//   nt-archive-tool zip ARCHIVE [NAME FILE]...              (entries in this order; prints
//                                                           "NAME SIZE SHA256" per entry)
//   nt-archive-tool zip-many ARCHIVE COUNT                  (COUNT small entries from memory)
//   nt-archive-tool unpack ARCHIVE STAGING                  (prints "unpacked N" or the error)
//   nt-archive-tool build LIBRARY ARCHIVE                   (prints the manifest or the error)
//
// A failure prints its message on standard output and exits with 1; bad use exits with 2.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "archive/key_file.hpp"
#include "archive/sealing.hpp"
#include "archive/build.hpp"
#include "archive/unpack.hpp"
#include "archive/zip_writer.hpp"
#include "records/hex_text.hpp"

using namespace nt::archive;

namespace {

std::array<std::uint8_t, 32> private_key_from_hex(std::string_view text) {
    std::array<std::uint8_t, 32> key{};
    if (text.size() != 64) {
        std::cerr << "a private key is 64 hexadecimal digits\n";
        std::exit(2);
    }
    for (std::size_t i = 0; i < 32; ++i)
        key[i] = static_cast<std::uint8_t>(std::stoi(std::string(text.substr(2 * i, 2)), nullptr, 16));
    return key;
}

int failed(const SealError& error) {
    std::cout << fmt_seal_error(error) << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view verb = argc > 1 ? argv[1] : "";
    if (verb == "seal" && argc == 5) {
        auto key = decode_archive_public_key(argv[2]);
        if (!key)
            return failed(key.error());
        auto sealed = seal_archive(*key, argv[3], argv[4]);
        return sealed ? 0 : failed(sealed.error());
    }
    if (verb == "open" && argc == 5) {
        const auto pair = archive_key_pair_from_private(private_key_from_hex(argv[2]));
        auto opened = open_sealed_archive(pair, argv[3], argv[4]);
        return opened ? 0 : failed(opened.error());
    }
    if (verb == "key-id" && argc == 3) {
        auto id = read_sealed_archive_key_id(argv[2]);
        if (!id)
            return failed(id.error());
        std::cout << *id << "\n";
        return 0;
    }
    if (verb == "wrap" && argc == 4) {
        const auto pair = archive_key_pair_from_private(private_key_from_hex(argv[2]));
        ArchivePublicKey public_key{pair.public_key, pair.id};
        std::cout << nt::records::serialize_WrappedKey(wrap_archive_key(pair, public_key, argv[3]));
        return 0;
    }
    if (verb == "read-key" && argc == 4) {
        std::ifstream in(argv[2], std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        auto file = nt::records::parse_json_WrappedKey(text);
        if (!file) {
            std::cout << "the key file does not read\n";
            return 1;
        }
        auto key = read_key_file(*file, argv[3]);
        if (!key)
            return failed(key.error());
        std::cout << key->pair.id << " " << nt::records::bytes_to_hex_text(key->pair.private_key) << "\n";
        return 0;
    }
    if ((verb == "zip" && argc >= 3 && argc % 2 == 1) || (verb == "zip-many" && argc == 4)) {
        const int out = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0) {
            std::perror(argv[2]);
            return 1;
        }
        // NT_ZIP64_FROM lowers the size from which the ZIP64 form is taken, to try that form
        // on small files.
        nt::archive::ZipStyle style = nt::archive::k_archive_zip_style;
        if (const char* from = std::getenv("NT_ZIP64_FROM"))
            style.zip64_from = std::stoull(from);
        ZipWriter zip(out, argv[2], style);
        auto report = [](const nt::archive::ArchiveError& e) {
            std::cout << nt::archive::fmt_archive_error(e) << "\n";
            return 1;
        };
        if (verb == "zip") {
            for (int i = 3; i + 1 < argc; i += 2) {
                const int in = ::open(argv[i + 1], O_RDONLY | O_CLOEXEC);
                struct stat st {};
                if (in < 0 || ::fstat(in, &st) != 0) {
                    std::perror(argv[i + 1]);
                    return 1;
                }
                auto written = zip.add_file(argv[i], in, argv[i + 1], static_cast<std::uint64_t>(st.st_size));
                ::close(in);
                if (!written)
                    return report(written.error());
                std::cout << argv[i] << " " << written->size << " " << written->sha256 << "\n";
            }
        } else {
            const long count = std::stol(argv[3]);
            for (long i = 0; i < count; ++i) {
                const std::string name = "offline/" + std::to_string(i / 100) + "/" + std::to_string(i) + ".html";
                const std::string body = "entry " + std::to_string(i);
                auto written = zip.add_bytes(name, {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
                if (!written)
                    return report(written.error());
            }
        }
        auto done = zip.finish();
        ::close(out);
        return done ? 0 : report(done.error());
    }
    if (verb == "build" && argc == 4) {
        auto manifest = nt::archive::build_archive(argv[2], {"computer-1", "Desk"}, argv[3]);
        if (!manifest) {
            std::cout << nt::archive::fmt_archive_error(manifest.error()) << "\n";
            return 1;
        }
        std::cout << nt::records::serialize_Manifest(*manifest);
        return 0;
    }
    if (verb == "manifest" && argc == 3) {
        auto manifest = nt::archive::read_archive_manifest(argv[2]);
        if (!manifest) {
            std::cout << nt::archive::fmt_archive_error(manifest.error()) << "\n";
            return 1;
        }
        std::cout << manifest->files.size() << " files\n";
        return 0;
    }
    if (verb == "unpack" && argc == 4) {
        auto manifest = nt::archive::unpack_archive_to_staging(argv[2], argv[3]);
        if (!manifest) {
            std::cout << nt::archive::fmt_archive_error(manifest.error()) << "\n";
            return 1;
        }
        std::cout << "unpacked " << manifest->files.size() << "\n";
        return 0;
    }
    std::cerr << "usage: nt-archive-tool seal|open|key-id|wrap|read-key ...\n";
    return 2;
}
