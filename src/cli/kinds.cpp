// What the first bytes of a stream are, in libmagic's words.
#include "cli/kinds.h"

#include "cli/files.h"

#include <cstdio>
#include <vector>

#ifdef YARNEL_HAVE_LIBMAGIC
#include <magic.h>
#endif

namespace cli {

// Holds two libmagic handles, since the flags given to magic_open settle which answer a handle
// gives: one describes, the other names the MIME type.
struct kind_reader::impl {
#ifdef YARNEL_HAVE_LIBMAGIC
    magic_t words = nullptr;
    magic_t mime = nullptr;
    ~impl()
    {
        // Either handle may be null if magic_open failed, so each is tested by itself.
        if (words != nullptr)
            magic_close(words);
        if (mime != nullptr)
            magic_close(mime);
    }
#endif
    bool ready = false;
};

kind_reader::kind_reader() : impl_(std::make_unique<impl>())
{
#ifdef YARNEL_HAVE_LIBMAGIC
    impl &m = *impl_;
    m.words = magic_open(MAGIC_NONE);
    m.mime = magic_open(MAGIC_MIME_TYPE);
    // A null path loads the default database. The order matters: magic_load is reached only once
    // both handles are known to be open.
    m.ready = m.words != nullptr && m.mime != nullptr && magic_load(m.words, nullptr) == 0 &&
              magic_load(m.mime, nullptr) == 0;
#endif
}

// Defined here, where impl is complete, because the unique_ptr must be able to delete it.
kind_reader::~kind_reader() = default;

bool kind_reader::available() const
{
    return impl_->ready;
}

stream_kind kind_reader::describe(const std::uint8_t *data, std::size_t length)
{
    stream_kind k;
#ifdef YARNEL_HAVE_LIBMAGIC
    impl &m = *impl_;
    if (!m.ready)
        return k;
    // A null answer leaves just that field empty; the other can still be filled. The text belongs
    // to the handle, so it is copied into the result.
    if (const char *words = magic_buffer(m.words, data, length))
        k.kind = words;
    if (const char *mime = magic_buffer(m.mime, data, length))
        k.mime = mime;
#else
    (void)data;
    (void)length;
#endif
    return k;
}

stream_kind kind_reader::describe_file(const std::string &path)
{
    if (!available())
        return {};
    std::FILE *f = open_file(path.c_str(), "rb");
    if (f == nullptr)
        return {};
    std::vector<std::uint8_t> head(kind_bytes);
    const std::size_t got = std::fread(head.data(), 1, head.size(), f);
    // Asked before fclose, after which the stream may not be used. A file shorter than kind_bytes
    // is no failure; got carries its real length.
    const bool failed = std::ferror(f) != 0;
    (void)std::fclose(f);
    if (failed)
        return {};
    return describe(head.data(), got);
}

bool kinds_built()
{
#ifdef YARNEL_HAVE_LIBMAGIC
    return true;
#else
    return false;
#endif
}

} // namespace cli
