// What the first bytes of a stream are, in libmagic's words, where the build
// has libmagic (not on Windows): a description and a MIME type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace cli {

// The bytes of a stream that its kind is told from.
inline constexpr std::size_t kind_bytes = 64 << 10;

struct stream_kind {
    std::optional<std::string> kind;  // "PNG image data, 640 x 480, ..."
    std::optional<std::string> mime;  // "image/png"
};

class kind_reader {
public:
    kind_reader();
    ~kind_reader();
    kind_reader(const kind_reader &) = delete;
    kind_reader &operator=(const kind_reader &) = delete;

    // False where the build has no libmagic, or its database cannot be
    // loaded: every kind is then null.
    [[nodiscard]] bool available() const;
    [[nodiscard]] stream_kind describe(const std::uint8_t *data, std::size_t length);
    // The first kind_bytes of the file at path; null kinds when it cannot
    // be read.
    [[nodiscard]] stream_kind describe_file(const std::string &path);

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// Whether this build tells kinds at all.
[[nodiscard]] bool kinds_built();

} // namespace cli
