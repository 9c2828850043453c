// Builds the single-file installer: the start-up program followed by every file of a folder (compressed,
// except archives that are compressed already), their index and the trailer.
//   orvane-onefile-pack OUT STUB FOLDER
#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "onefile/index.hpp"

namespace fs = std::filesystem;
using orvane::onefile::Entry;

namespace {

// Holds the whole file in memory. A file that cannot be opened throws, which ends the pack with
// status 1.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string sha256_hex(const std::string& data) { return orvane::onefile::sha256_hex(data.data(), data.size()); }

// Files are stored as frames of at most this many bytes, each saying its size and with its own digest in
// the index, so that the start-up program can decode and check the frames of one large file at once.
constexpr std::size_t FRAME_SIZE = 2u << 20;

// Cuts `data` into frames and returns them joined, adding one digest per frame to `digests`. A 5
// MiB file gives frames of 2, 2 and 1 MiB and three digests.
std::string compress_frames(const std::string& data, const std::string& rel, std::vector<std::string>& digests) {
    std::string out;
    // Sized for the largest frame to come, so one buffer serves every pass.
    std::string z(ZSTD_compressBound(std::min(data.size(), FRAME_SIZE)), '\0');
    std::size_t pos = 0;
    // The body runs once even for an empty file: that stores one empty frame, while `split_frames`
    // refuses an entry with no frames.
    do {
        const std::size_t len = std::min(FRAME_SIZE, data.size() - pos);
        const std::size_t n = ZSTD_compress(z.data(), z.size(), data.data() + pos, len, 12);
        if (ZSTD_isError(n)) throw std::runtime_error("cannot compress " + rel);
        out.append(z.data(), n);
        // Taken over the unpacked bytes, since `decode_frame` checks a frame after decoding it.
        digests.push_back(sha256_hex(data.substr(pos, len)));
        pos += len;
    } while (pos < data.size());
    if (digests.size() == 1) digests.clear();  // the file's own digest says it all
    return out;
}

// Folders first, then their contents, each level in byte order of the names.
void walk(const fs::path& top, const fs::path& rel, std::vector<fs::path>& out) {
    std::vector<fs::path> names;
    for (const auto& ent : fs::directory_iterator(top / rel)) names.push_back(ent.path().filename());
    // Directory iteration has no set order; sorting makes the entry order depend on the names
    // alone.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        const fs::path r = rel.empty() ? n : rel / n;
        // Does not follow links, so a link is seen as one and refused instead of being packed as
        // its target.
        const auto st = fs::symlink_status(top / r);
        if (fs::is_symlink(st)) throw std::runtime_error("a link cannot be packed: " + r.string());
        if (fs::is_directory(st)) {
            // The trailing "/" tells `main` that this is a folder. It goes in before the recursion
            // because `read_index` refuses an entry whose parent folder is not listed earlier.
            out.push_back(r.string() + "/");
            walk(top, r, out);
        } else if (fs::is_regular_file(st)) {
            out.push_back(r);
        } else {
            throw std::runtime_error("not a file or folder: " + r.string());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: orvane-onefile-pack OUT STUB FOLDER\n";
        return 2;
    }
    try {
        const fs::path out = argv[1], stub = argv[2], top = argv[3];
        // The output grows in memory from the start-up program on, so `blob.size()` is at each
        // point an offset in the finished file.
        std::string blob = read_file(stub);
        std::vector<fs::path> items;
        walk(top, {}, items);
        std::string index;
        for (const auto& item : items) {
            Entry e;
            std::string rel = item.string();
            struct stat st {};
            if (!rel.empty() && rel.back() == '/') {
                rel.pop_back();
                e.folder = true;
                if (::stat((top / rel).c_str(), &st) != 0) throw std::runtime_error("cannot stat " + rel);
                e.mode = st.st_mode & 0755;
            } else {
                if (::stat((top / rel).c_str(), &st) != 0) throw std::runtime_error("cannot stat " + rel);
                // Drops write access for group and others and any set-id bits: 0664 becomes 0644.
                e.mode = st.st_mode & 0755;
                const std::string data = read_file(top / rel);
                e.size = data.size();
                e.sha256 = sha256_hex(data);
                // Must be read before the file's bytes are appended.
                e.offset = blob.size();
                const std::string name = fs::path(rel).filename().string();
                // Matches the start of the base name at any depth, which is wider than `is_lazy`:
                // a "payload.tar" in a subfolder is stored raw but still unpacked at start-up.
                e.raw = name.rfind("payload.tar", 0) == 0;
                if (e.raw) {
                    blob += data;
                    e.stored = data.size();
                } else {
                    const std::string z = compress_frames(data, rel, e.frame_sha256);
                    blob += z;
                    e.stored = z.size();
                }
            }
            e.path = rel;
            // A tab or line break in a name would split its index line. Failing here leaves OUT
            // untouched, as nothing is written until every entry is done.
            if (!orvane::onefile::safe_path(e.path)) throw std::runtime_error("a name that cannot be packed: " + rel);
            index += orvane::onefile::format_entry(e);
        }
        // Needs the size before the index is appended, because that is where the index starts.
        const std::string trailer = orvane::onefile::make_trailer(blob.size(), index);
        blob += index;
        blob += trailer;

        // Written beside OUT and renamed over it, so a half-written installer never stands under
        // the final name.
        const fs::path tmp = out.string() + ".tmp";
        {
            std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
            o.write(blob.data(), static_cast<std::streamsize>(blob.size()));
            if (!o) throw std::runtime_error("cannot write " + tmp.string());
        }
        // The result is itself the program to start, so it must be executable.
        fs::permissions(tmp, fs::perms(0755));
        fs::rename(tmp, out);
    } catch (const std::exception& e) {
        std::cerr << "orvane-onefile-pack: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
