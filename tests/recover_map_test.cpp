// Yarnel-recover's picture of an image: small whatever the containers.
#include "cli/recover_map.h"
#include "cli/recover_report.h"

#include <yarnel/recovery.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

std::size_t count_of(const std::string &text, const std::string &what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// 100,000 containers of 10 KiB over 1 GiB, of changing statuses: every
// neighbour is smaller than a pixel, so they come as runs, and the map
// stays under 2 MB.
TEST(RecoverMap, StaysSmallFor100000Containers)
{
    yarnel::recovery_report report;
    yarnel::recovered_image image;
    image.path = "disk.img";
    image.name = "disk.img";
    image.size = std::uint64_t{1} << 30;
    for (std::uint64_t i = 0; i < 100000; ++i) {
        yarnel::recovered_container c;
        c.offset = i * 10737;
        c.length = 10240;
        c.status = i % 7 == 0 ? yarnel::recovery_status::salvaged
                   : i % 13 == 0 ? yarnel::recovery_status::unrecoverable
                                 : yarnel::recovery_status::complete;
        c.streams = 2;
        c.frames = 10;
        c.folder = "disk.img@0x" + std::to_string(c.offset);
        image.containers.push_back(c);
    }
    image.unreadable.push_back({5000000, 5004096});
    report.images.push_back(image);
    const std::string svg = cli::map_svg(report);
    EXPECT_LT(svg.size(), std::size_t{2} << 20);
    // One title per shape, each shape at least a pixel: fewer than the
    // grid's pixels, and more than one per status.
    const std::size_t shapes = count_of(svg, "<title>");
    EXPECT_GT(shapes, 3u);
    EXPECT_LE(shapes, std::size_t{640 * 24 * 3});
    EXPECT_EQ(count_of(svg, "<title>unreadable 0x4c4b40 to 0x4c5b40 (4.0 KiB)</title>"), 1u);
    EXPECT_NE(svg.find("containers from 0x0 to "), std::string::npos);
}

// A container alone in its pixels is a shape of its own, titled with its
// line; one smaller than a pixel still gets a pixel.
TEST(RecoverMap, AContainerAloneIsAShapeWithItsTitle)
{
    yarnel::recovery_report report;
    yarnel::recovered_image image;
    image.path = "a<b.img";
    image.size = 1 << 20;
    yarnel::recovered_container c;
    c.offset = 0x1234;
    c.length = 1;
    c.status = yarnel::recovery_status::complete;
    c.streams = 3;
    c.frames = 1;
    image.containers.push_back(c);
    report.images.push_back(image);
    const std::string svg = cli::map_svg(report);
    EXPECT_NE(svg.find("<g class=\"c\"><title>0x1234 complete: 3 streams, 1 frame</title><rect x=\""),
              std::string::npos)
        << svg;
    EXPECT_NE(svg.find("width=\"1\" height=\"8\"/></g>"), std::string::npos);
    EXPECT_NE(svg.find("a&lt;b.img: 1.0 MiB"), std::string::npos);
}

} // namespace

// Unreadable ranges where reads failed beside those a mapfile gave, merged
// by the input: report.json lists them cut where the sources meet, and the
// totals count the pieces listed.
TEST(RecoverReport, UnreadableRangesSayWhereEachCameFrom)
{
    yarnel::recovery_report report;
    yarnel::recovered_image image;
    image.path = "disk.img";
    image.name = "disk.img";
    image.size = 8192;
    image.unreadable = {{0, 512}, {1024, 3072}, {4096, 5120}};
    image.from_mapfile = {{1536, 2048}, {2560, 3072}, {4096, 5120}};
    report.images.push_back(image);
    const std::string json = cli::recovery_json(report, "");
    EXPECT_NE(json.find("\"unreadable\":[{\"from\":0,\"to\":512,\"source\":\"read\"},"
                        "{\"from\":1024,\"to\":1536,\"source\":\"read\"},"
                        "{\"from\":1536,\"to\":2048,\"source\":\"mapfile\"},"
                        "{\"from\":2048,\"to\":2560,\"source\":\"read\"},"
                        "{\"from\":2560,\"to\":3072,\"source\":\"mapfile\"},"
                        "{\"from\":4096,\"to\":5120,\"source\":\"mapfile\"}]"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"unreadable_ranges\":6,\"unreadable_bytes\":3584"), std::string::npos) << json;
    // The map paints the mapfile's apart.
    const std::string svg = cli::map_svg(report);
    EXPECT_EQ(count_of(svg, "<g class=\"m\">"), 3u) << svg;
}
