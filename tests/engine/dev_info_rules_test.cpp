// The device model's rules that need no bus: id pieces and the composite flag, hub location texts,
// endpoint indices, the function of a composite device and endpoint titles.
#include "engine/usb_device_id.h"
#include "engine/usb_endpoints.h"
#include "platform/usb/config_walk.h"

#include <gtest/gtest.h>

#include <random>

namespace valkyn {
namespace {

using DEVINFO::EndpointDescriptor;

// One table row: an id text and the pieces parseDeviceIdPieces must read from it. The composite
// flag is checked apart from mi, because an MI_ marker with nothing after it still counts as
// composite.
struct IdCase {
    std::u16string id;
    std::u16string vid, pid, mi;
    bool composite;
};

TEST(DeviceIdPieces, Table)
{
    // Rows cover the backslash form and the '#' device-path form. Markers are matched only in
    // upper case and only after a separator or at the start. That is why 'ADMIN01' and 'SEMI_01'
    // hold MI_ but give no function, and why 'VID_&PID_&MI_' gives empty pieces with composite
    // true.
    const IdCase cases[] = {
        {u"USB\\VID_ABCD&PID_1234&MI_01\\8&1F&0&0001", u"ABCD", u"1234", u"01", true},
        {u"USB\\VID_ABCD&PID_1234\\7&2F&0&2", u"ABCD", u"1234", u"", false},
        // A serial number holding the letters "MI" is no function of a composite device.
        {u"USB\\VID_ABCD&PID_1234\\ADMIN01", u"ABCD", u"1234", u"", false},
        {u"USB\\VID_ABCD&PID_1234\\SEMI_01", u"ABCD", u"1234", u"", false},
        {u"USB\\VID_1A2B&PID_3C4D\\1-2", u"1A2B", u"3C4D", u"", false},
        {u"\\\\?\\USB#VID_1A2B&PID_3C4D&MI_02#1-3:1.2#{46dd7eb2-e800-4ee4-b3a0-ac8d97b2fc4d}", u"1A2B", u"3C4D", u"02",
         true},
        {u"", u"", u"", u"", false},
        {u"\\\\&&##", u"", u"", u"", false},
        {u"VID_&PID_&MI_", u"", u"", u"", true},
        {u"usb\\vid_abcd&pid_1234", u"", u"", u"", false}, // case matters
    };
    for (const auto& c : cases) {
        const DeviceIdPieces p = parseDeviceIdPieces(c.id);
        // Each UTF-16 unit is narrowed to a char only to label a failing expectation. The table's
        // ids are ASCII, so the label reads as the id.
        const std::string shown(c.id.begin(), c.id.end());
        EXPECT_EQ(p.vid, c.vid) << shown;
        EXPECT_EQ(p.pid, c.pid) << shown;
        EXPECT_EQ(p.mi, c.mi) << shown;
        EXPECT_EQ(p.composite, c.composite) << shown;
    }
}

// Ids are outside input: random texts over the characters that matter never fault, and the pieces
// read back are always texts that stand in the id behind their marker.
TEST(DeviceIdPieces, RandomIds)
{
    // Separators, marker letters, hex digits and one non-ASCII unit, so random texts often form
    // whole or broken markers.
    const std::u16string alphabet = u"\\#&VIDPMI_0123456789AF\u00e9";
    // A fixed seed gives the same 5000 ids on every run, so a failure repeats.
    std::mt19937 rng(1216);
    // Lengths run from 0 to 40 inclusive, so the empty id is among the inputs.
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1), len(0, 40);
    for (int round = 0; round < 5000; ++round) {
        std::u16string id;
        for (std::size_t n = len(rng); n > 0; --n)
            id += alphabet[pick(rng)];
        const DeviceIdPieces p = parseDeviceIdPieces(id);
        if (!p.vid.empty()) {
            // A VID piece must be the exact text that follows some VID_ marker. For example, in
            // 'X\VID_1A&P' a piece '1A' passes because 'VID_1A' occurs.
            EXPECT_NE(id.find(u"VID_" + p.vid), std::u16string::npos);
        }
        if (!p.mi.empty()) {
            EXPECT_TRUE(p.composite);
        }
        // This pins the flag exactly: true only when MI_ starts the id or follows a backslash, '#'
        // or '&'. Because MI_ is looked for only there, a stray 'EMI_' never counts.
        EXPECT_EQ(p.composite, id.starts_with(u"MI_") || id.find(u"\\MI_") != std::u16string::npos ||
                                   id.find(u"#MI_") != std::u16string::npos ||
                                   id.find(u"&MI_") != std::u16string::npos);
        (void)hubPortFromLocation(id);
    }
}

TEST(LocationText, HubPort)
{
    EXPECT_TRUE(namesHubPort(u"Port_#0003.Hub_#0002"));
    EXPECT_EQ(hubPortFromLocation(u"Port_#0003.Hub_#0002"), 3u);
    EXPECT_EQ(hubPortFromLocation(u"Port_#0012.Hub_#0001"), 12u);
    EXPECT_EQ(hubPortFromLocation(u"Port_#7"), 7u);
    EXPECT_EQ(hubPortFromLocation(u"Port_#99999999999999999999.Hub_#1"), 65535u); // saturates
    // A Port_# marker with no digits reads as 0. A text without the marker also gives 0, as the
    // last check shows, so 0 alone cannot tell the two apart.
    EXPECT_EQ(hubPortFromLocation(u"Port_#.Hub_#0002"), 0u);
    // A dotted numeric location is not a hub-port text, and neither is one with a lower-case
    // 'port_', so the match is case-sensitive.
    EXPECT_FALSE(namesHubPort(u"0000.0014.0000.001.003.000.000.000.000"));
    EXPECT_FALSE(namesHubPort(u"port_#0003.Hub_#0002"));
    EXPECT_FALSE(namesHubPort(u""));
    EXPECT_EQ(hubPortFromLocation(u"Hub_#0002"), 0u);
}

// Three open pipes: bulk OUT 2, bulk IN 1 (both 512), interrupt IN 3 (64, interval 1).
const std::vector<EndpointDescriptor> kPipes = {EndpointDescriptor::make(0x02, 2, 512, 0),
                                                EndpointDescriptor::make(0x81, 2, 512, 0),
                                                EndpointDescriptor::make(0x83, 3, 64, 1)};

TEST(EndpointIndex, PlainDevice)
{
    const std::optional<std::vector<EndpointDescriptor>> pipes = kPipes;
    const EndpointScope plain{EndpointScope::Kind::Plain, {}};
    // The count is the open pipes plus one for the control endpoint: 3 pipes give 4.
    EXPECT_EQ(endpointCount(pipes), 4);
    // Indices 0..2 follow the pipe order. Fields are number, type, direction (0 OUT, 1 IN) and
    // size, so 0x81 becomes {1, 2, 1, 512}. Index 3, the count minus one, is the control endpoint,
    // and any index outside 0..3 gives no value.
    struct Row {
        int index;
        std::optional<EndpointInfo> expected;
    } rows[] = {
        {0, EndpointInfo{2, 2, 0, 512}},
        {1, EndpointInfo{1, 2, 1, 512}},
        {2, EndpointInfo{3, 3, 1, 64}},
        {3, kDefaultControlEndpoint},
        {4, std::nullopt},
        {-1, std::nullopt},
    };
    for (const auto& r : rows)
        EXPECT_EQ(endpointAtIndex(pipes, r.index, plain), r.expected) << r.index;
    // The control endpoint spelled out: number 0, type 0, direction value 3 and size 8.
    EXPECT_EQ(*endpointAtIndex(pipes, 3, plain), (EndpointInfo{0, 0, 3, 8}));
}

TEST(EndpointIndex, WithoutInformationOrEntry)
{
    // No pipe information (nullopt) is not the same as an empty list. Here the count is 0 and no
    // index resolves, not even the control endpoint.
    const std::optional<std::vector<EndpointDescriptor>> none;
    const EndpointScope plain{EndpointScope::Kind::Plain, {}};
    EXPECT_EQ(endpointCount(none), 0);
    for (int i : {-1, 0, 1})
        EXPECT_FALSE(endpointAtIndex(none, i, plain)) << i;

    // No pipes open: the count is 1, only the control endpoint.
    const std::optional<std::vector<EndpointDescriptor>> empty = std::vector<EndpointDescriptor>{};
    EXPECT_EQ(endpointCount(empty), 1);
    EXPECT_EQ(endpointAtIndex(empty, 0, plain), kDefaultControlEndpoint);

    // With nothing opened as the debugged entry only the control endpoint is known.
    const std::optional<std::vector<EndpointDescriptor>> pipes = kPipes;
    // A default scope names no entry. Pipe indices then yield nothing, while index 3 still gives
    // the control endpoint.
    const EndpointScope noEntry{};
    EXPECT_FALSE(endpointAtIndex(pipes, 0, noEntry));
    EXPECT_EQ(endpointAtIndex(pipes, 3, noEntry), kDefaultControlEndpoint);
}

TEST(EndpointIndex, CompositeFunctionKeepsTheHubNumbering)
{
    const std::optional<std::vector<EndpointDescriptor>> pipes = kPipes;
    // The function owns bulk IN 1 and the interrupt IN 3 -- but its interrupt endpoint has another
    // interval than the pipe, so that pipe is not the function's.
    const EndpointScope function{EndpointScope::Kind::Function,
                                 {EndpointDescriptor::make(0x81, 2, 512, 0), EndpointDescriptor::make(0x83, 3, 64, 4)}};
    EXPECT_EQ(endpointCount(pipes), 4);
    // Indices keep their positions among all open pipes. The function's one match stays at index 1
    // rather than moving to 0, and the control endpoint stays at 3.
    EXPECT_FALSE(endpointAtIndex(pipes, 0, function));
    EXPECT_EQ(endpointAtIndex(pipes, 1, function), (EndpointInfo{1, 2, 1, 512}));
    EXPECT_FALSE(endpointAtIndex(pipes, 2, function));
    EXPECT_EQ(endpointAtIndex(pipes, 3, function), kDefaultControlEndpoint);
}

TEST(EndpointIndex, FindOpenPipe)
{
    const std::optional<std::vector<EndpointDescriptor>> pipes = kPipes;
    // A pipe is found only when every field is equal. Changing just the interval (2 for 1) or the
    // address (0x82) gives -1, as does having no pipe information.
    EXPECT_EQ(findOpenPipeIndex(pipes, EndpointDescriptor::make(0x83, 3, 64, 1)), 2);
    EXPECT_EQ(findOpenPipeIndex(pipes, EndpointDescriptor::make(0x83, 3, 64, 2)), -1);
    EXPECT_EQ(findOpenPipeIndex(pipes, EndpointDescriptor::make(0x82, 2, 512, 0)), -1);
    EXPECT_EQ(findOpenPipeIndex(std::nullopt, EndpointDescriptor::make(0x02, 2, 512, 0)), -1);
}

// A configuration: interfaces 0..4; an association (2, 2); interface 3 has an alternate setting.
DEVINFO::UsbDeviceDescriptorEx compositeDescriptor(std::uint8_t iadFirst, std::uint8_t iadCount)
{
    DEVINFO::UsbDeviceDescriptorEx d;
    DEVINFO::UsbConfigEntry c;
    // A standard configuration header: length 9, type 2, total length left at 0, five interfaces,
    // configuration value 1, attributes 0x80, power 50.
    c.descriptor.bytes = {9, 2, 0, 0, 5, 1, 0, 0x80, 50};
    // An interface association: length 8, type 11, then the first interface and the count under
    // test.
    c.associations.push_back({{8, 11, iadFirst, iadCount, 0xFF, 0, 0, 0}});
    auto itf = [](std::uint8_t n, std::uint8_t alt, std::vector<EndpointDescriptor> eps) {
        // Each interface's endpoint count byte is taken from the list it is given, so the header
        // and the endpoint list always agree.
        return DEVINFO::UsbInterfaceEntry{{{9, 4, n, alt, static_cast<std::uint8_t>(eps.size()), 0xFF, 0, 0, 0}}, eps};
    };
    c.interfaces = {itf(0, 0, {EndpointDescriptor::make(0x81, 3, 8, 10)}),
                    itf(1, 0, {EndpointDescriptor::make(0x01, 2, 64, 0)}),
                    itf(2, 0, {EndpointDescriptor::make(0x82, 2, 512, 0), EndpointDescriptor::make(0x02, 2, 512, 0)}),
                    itf(3, 0, {}),
                    itf(3, 1, {EndpointDescriptor::make(0x83, 1, 1024, 1)}),
                    itf(4, 0, {EndpointDescriptor::make(0x84, 3, 16, 1)})};
    d.configs.push_back(c);
    // A second configuration never counts.
    DEVINFO::UsbConfigEntry other = c;
    other.associations.clear();
    d.configs.push_back(other);
    return d;
}

TEST(CompositeFunction, Table)
{
    // Traced: an association (0, 2) does not start at MI 2, so only interface 2 and its two
    // endpoints remain. An association (1, 3) covers 1..3 but MI 4 is past it, so the result is
    // interface 4 with endpoint 0x84. A matching association with count 0 yields nothing rather
    // than the lone interface. An association (4, 9) is clipped to the interfaces that exist. MI 9
    // finds no interface even though an association exists.
    struct Row {
        const char* name;
        std::uint8_t iadFirst, iadCount;
        unsigned mi;
        std::set<int> interfaces;
        std::size_t endpoints;
    } rows[] = {
        {"association 2+2 gives interfaces 2 and 3", 2, 2, 2, {2, 3}, 3},
        {"no matching association gives the one interface", 0, 2, 2, {2}, 2},
        {"association of another first interface is ignored", 1, 3, 4, {4}, 1},
        {"association of count 0 gives nothing", 2, 0, 2, {}, 0},
        {"association past the last interface", 4, 9, 4, {4}, 1},
        {"function number without interface", 2, 2, 9, {}, 0},
    };
    for (const auto& r : rows) {
        const auto d = compositeDescriptor(r.iadFirst, r.iadCount);
        EXPECT_EQ(functionInterfaces(d, r.mi), r.interfaces) << r.name;
        EXPECT_EQ(functionEndpoints(d, r.mi).size(), r.endpoints) << r.name;
    }
    // Endpoints come in the order of the interfaces and of their endpoints.
    const auto eps = functionEndpoints(compositeDescriptor(2, 2), 2);
    ASSERT_EQ(eps.size(), 3u);
    // 0x82 and 0x02 come from interface 2 in their declared order, then 0x83 from interface 3's
    // alternate 1.
    EXPECT_EQ(eps[0].bEndpointAddress(), 0x82);
    EXPECT_EQ(eps[1].bEndpointAddress(), 0x02);
    EXPECT_EQ(eps[2].bEndpointAddress(), 0x83);

    // A descriptor with no configurations yields an empty set.
    EXPECT_TRUE(functionInterfaces(DEVINFO::UsbDeviceDescriptorEx{}, 0).empty());
    // leadingDecimal reads digits from the start and stops at the first other character: '02' is
    // 2, '1x' is 1, and an empty text is 0.
    EXPECT_EQ(leadingDecimal(u"02"), 2u);
    EXPECT_EQ(leadingDecimal(u""), 0u);
    EXPECT_EQ(leadingDecimal(u"1x"), 1u);
}

TEST(EndpointTitle, Texts)
{
    EXPECT_EQ(endpointTitle(kDefaultControlEndpoint), u"EP: 0 Control OUT/IN");
    EXPECT_EQ(endpointTitle({1, 2, 1, 512}), u"EP: 1 Bulk IN");
    EXPECT_EQ(endpointTitle({2, 2, 0, 512}), u"EP: 2 Bulk OUT");
    EXPECT_EQ(endpointTitle({15, 3, 0, 64}), u"EP: 15 Interrupt OUT");
    EXPECT_EQ(endpointTitle({4, 1, 1, 1024}), u"EP: 4 Isochronous IN");
    EXPECT_EQ(EndpointTypeNames[0], u"Control");
    EXPECT_EQ(EndpointTypeNames[3], u"Interrupt");
}

} // namespace
} // namespace valkyn

namespace valkyn {
namespace {

// The device list (platform walk) and the device model (engine walk) read the same configuration
// bytes; they must give a function the same interfaces, an association of count 0 included.
TEST(CompositeFunction, DeviceListAndDeviceModelAgree)
{
    // Builds raw bytes: a header for three interfaces, one association at interface 0 with the
    // given count, then for each interface i one bulk IN endpoint 0x81+i. Its size bytes 0, 2 read
    // little-endian as 512.
    const auto bytes = [](std::uint8_t count) {
        std::vector<std::uint8_t> b = {9, 2, 0, 0, 3, 1, 0, 0x80, 50, 8, 11, 0, count, 0xFF, 0, 0, 0};
        for (std::uint8_t i = 0; i < 3; ++i) {
            const std::vector<std::uint8_t> itf = {9, 4, i, 0, 1, 0xFF, 0, 0, 0};
            const std::vector<std::uint8_t> ep = {7, 5, static_cast<std::uint8_t>(0x81 + i), 2, 0, 2, 0};
            b.insert(b.end(), itf.begin(), itf.end());
            b.insert(b.end(), ep.begin(), ep.end());
        }
        // The total length is set once every descriptor is appended: 9 + 8 + 3 × (9 + 7) = 65,
        // which fits in the low byte, so the high byte stays 0.
        b[2] = static_cast<std::uint8_t>(b.size());
        return b;
    };
    const std::pair<std::uint8_t, std::set<int>> cases[] = {
        {0, {}}, {1, {0}}, {2, {0, 1}}, {3, {0, 1, 2}}, {9, {0, 1, 2}}};
    for (const auto& [count, expected] : cases) {
        SCOPED_TRACE(static_cast<int>(count));
        const auto b = bytes(count);
        const auto model = DEVINFO::parseConfigDescriptor(b, {});
        EXPECT_EQ(functionInterfaces(model, 0), expected);
        // Each interface carries exactly one endpoint, so the model's endpoint count must equal
        // its interface count.
        EXPECT_EQ(functionEndpoints(model, 0).size(), expected.size());
        const auto listed = usb::functionInterfaces(usb::walkConfig(b), 0);
        // The platform walk's result is compared as a set, so only membership matters, not order
        // or repeats.
        EXPECT_EQ(std::set<int>(listed.begin(), listed.end()), expected);
    }
}

} // namespace
} // namespace valkyn
