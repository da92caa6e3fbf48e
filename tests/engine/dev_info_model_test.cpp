// The device model on the emulated bus: enumeration texts of plain devices and composite functions,
// opening, endpoint indices and titles, the configuration descriptor, the selection list kept
// apart from the debugged device, the 16-device limit, open errors, and malformed device data.
#include "emulated_model_fixture.h"
#include "engine/dev_info_model.h"

#include "engine/text_utils.h"
#include "platform/usb/device_setup.h"
#include "platform/usb/emulated_bus.h"
#include "platform/usb/kx790.h"
#include "platform/usb/usb_stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace valkyn {
namespace {

using usb::EmulatedBus;
using usb::EmulatedDeviceSpec;
using usb::TransferType;
namespace emu = usb::emu;

std::string u8(const std::u16string& s)
{
    return wideToUtf8(s);
}

class DevInfoModelTest : public test::EmulatedModelFixture {
protected:
    // The index of the listed entry with this instance id, or -1.
    int listed(const std::u16string& instanceId) const
    {
        const auto& d = model->devices();
        const auto it =
            std::find_if(d.begin(), d.end(), [&](const DeviceListEntry& e) { return e.instanceId == instanceId; });
        return it == d.end() ? -1 : static_cast<int>(it - d.begin());
    }

    bool openListed(const std::u16string& instanceId)
    {
        model->setSelectedIndex(listed(instanceId));
        return model->openSelected();
    }

    std::vector<std::u16string> titles() const
    {
        std::vector<std::u16string> out;
        for (int i = 0; i < model->getEndpointCount(); ++i)
            out.push_back(model->endpointTitle(i));
        return out;
    }

    static EmulatedDeviceSpec plainSpec(const std::string& sysName, std::uint16_t pid = 0x7A00)
    {
        EmulatedDeviceSpec s;
        s.sysName = sysName;
        s.deviceDescriptor = emu::deviceDescriptor(0xF055, pid, 0xFF, 1, 2, 0);
        s.configDescriptor =
            emu::configDescriptor({{0, 0xFF, {{0x01, TransferType::Bulk, 512}, {0x81, TransferType::Bulk, 512}}}});
        s.strings = {{1, u"Tarvo Test"}, {2, u"Plain Device"}};
        return s;
    }
};

const std::u16string kLoopbackId = u"USB\\VID_F055&PID_7900\\1-1";
const std::u16string kBulkFunctionId = u"USB\\VID_F055&PID_7901&MI_00\\1-2:1.0";
const std::u16string kInterruptFunctionId = u"USB\\VID_F055&PID_7901&MI_02\\1-2:1.2";

TEST_F(DevInfoModelTest, ListsTheDefaultDevicesWithTheirTexts)
{
    bus->addDefaultDevices();
    ASSERT_TRUE(model->enumerateDevices());
    ASSERT_EQ(model->deviceCount(), 3);

    const auto plain = model->getDevice(listed(kLoopbackId));
    ASSERT_TRUE(plain);
    EXPECT_EQ(u8(plain->interfacePath), "\\\\?\\USB#VID_F055&PID_7900#1-1#{46DD7EB2-E800-4EE4-B3A0-AC8D97B2FC4D}");
    EXPECT_EQ(plain->vid, u"F055");
    EXPECT_EQ(plain->pid, u"7900");
    EXPECT_EQ(plain->mi, u"");
    EXPECT_FALSE(plain->composite);
    EXPECT_EQ(plain->manufacturerString, u"Tarvo Emulated");
    EXPECT_EQ(plain->productString, u"KX790 Loopback");
    EXPECT_EQ(plain->deviceDesc, u"KX790 Loopback");
    EXPECT_EQ(plain->busReportedDesc, u"KX790 Loopback");
    EXPECT_EQ(plain->manufacturer, u"Tarvo Emulated");
    EXPECT_TRUE(plain->locationInfo.starts_with(u"Port_#0001.Hub_#")) << u8(plain->locationInfo);
    EXPECT_TRUE(plain->handleValid);
    EXPECT_TRUE(plain->openError.empty());

    for (const auto& [id, mi, desc] : {std::tuple{kBulkFunctionId, u"00", u"KX790 Bulk Function"},
                                       std::tuple{kInterruptFunctionId, u"02", u"KX790 Interrupt Function"}}) {
        const auto f = model->getDevice(listed(id));
        ASSERT_TRUE(f) << u8(id);
        EXPECT_TRUE(f->composite);
        EXPECT_EQ(f->mi, mi);
        EXPECT_EQ(f->pid, u"7901");
        EXPECT_EQ(f->deviceDesc, desc);
        // The strings are the device's, read through the port the parent walk found.
        EXPECT_EQ(f->productString, u"KX790 Composite");
        EXPECT_EQ(f->manufacturerString, u"Tarvo Emulated");
        EXPECT_TRUE(f->handleValid);
    }
}

TEST_F(DevInfoModelTest, OpensAPlainDeviceAndNamesItsEndpointsByIndex)
{
    bus->addDefaultDevices();
    ASSERT_TRUE(model->enumerateDevices());
    ASSERT_TRUE(openListed(kLoopbackId));
    EXPECT_TRUE(model->hasHandle());
    EXPECT_EQ(model->getDisplayName(), u"KX790 Loopback");
    EXPECT_EQ(model->getInstanceId(), kLoopbackId);
    EXPECT_EQ(model->getHubPort(), 1u);
    EXPECT_EQ(model->getSpeed(), 2);

    EXPECT_EQ(model->getEndpointCount(), 5);
    EXPECT_EQ(titles(), (std::vector<std::u16string>{u"EP: 1 Bulk OUT", u"EP: 1 Bulk IN", u"EP: 2 Interrupt OUT",
                                                     u"EP: 2 Interrupt IN", u"EP: 0 Control OUT/IN"}));
    EXPECT_EQ(model->getEndpoint(1), (EndpointInfo{1, 2, 1, 512}));
    EXPECT_EQ(model->getEndpoint(4), kDefaultControlEndpoint);
    EXPECT_FALSE(model->getEndpoint(5));
    EXPECT_EQ(model->endpointTitle(5), u"");

    const auto d = model->parseConfigDescriptor();
    ASSERT_EQ(d.configs.size(), 1u);
    ASSERT_EQ(d.configs[0].interfaces.size(), 1u);
    const auto& eps = d.configs[0].interfaces[0].endpoints;
    ASSERT_EQ(eps.size(), 4u);
    for (std::size_t i = 0; i < eps.size(); ++i)
        EXPECT_EQ(model->findOpenPipeIndex(eps[i]), static_cast<int>(i));
    EXPECT_TRUE(model->getFunctionEndpoints().empty());
    EXPECT_TRUE(model->getFunctionInterfaces().empty());

    // The handle moves data: a bulk loopback through the driver library.
    const std::uint8_t out[5] = {1, 2, 3, 4, 5};
    std::uint32_t length = sizeof out;
    ASSERT_NE(KX790SetTimeoutEx(model->getHandle(), 500, 500, 500, 500), 0);
    ASSERT_NE(KX790WriteEndP(model->getHandle(), 1, out, &length), 0);
    EXPECT_EQ(length, 5u);
    std::uint8_t in[512] = {};
    length = sizeof in;
    ASSERT_NE(KX790ReadEndP(model->getHandle(), 1, in, &length), 0);
    ASSERT_EQ(length, 5u);
    EXPECT_TRUE(std::equal(out, out + 5, in));
}

TEST_F(DevInfoModelTest, CompositeFunctionKeepsTheHubNumberingButOnlyItsOwnPipes)
{
    bus->addDefaultDevices();
    ASSERT_TRUE(model->enumerateDevices());

    ASSERT_TRUE(openListed(kInterruptFunctionId));
    EXPECT_EQ(model->getDisplayName(), u"KX790 Interrupt Function");
    // The hub lists the pipes of the whole device: bulk 3 OUT/IN, then interrupt 4 OUT/IN.
    EXPECT_EQ(model->getEndpointCount(), 5);
    EXPECT_EQ(titles(), (std::vector<std::u16string>{u"", u"", u"EP: 4 Interrupt OUT", u"EP: 4 Interrupt IN",
                                                     u"EP: 0 Control OUT/IN"}));
    EXPECT_EQ(model->getFunctionInterfaces(), (std::set<int>{2}));
    EXPECT_EQ(model->getFunctionEndpoints().size(), 2u);

    // The first function: the association groups interfaces 0 and 1.
    DevInfoModel other(*setup);
    ASSERT_TRUE(other.enumerateDevices());
    other.setSelectedIndex([&] {
        for (int i = 0; i < other.deviceCount(); ++i)
            if (other.devices()[static_cast<std::size_t>(i)].instanceId == kBulkFunctionId)
                return i;
        return -1;
    }());
    model.reset(); // one open of the device at a time is the normal case
    ASSERT_TRUE(other.openSelected());
    EXPECT_EQ(other.getFunctionInterfaces(), (std::set<int>{0, 1}));
    EXPECT_EQ(other.endpointTitle(0), u"EP: 3 Bulk OUT");
    EXPECT_EQ(other.endpointTitle(1), u"EP: 3 Bulk IN");
    EXPECT_FALSE(other.getEndpoint(2));
    EXPECT_FALSE(other.getEndpoint(3));
    EXPECT_EQ(other.getEndpoint(4), kDefaultControlEndpoint);
}

TEST_F(DevInfoModelTest, TheDebuggedEntryStaysApartFromTheSelectionList)
{
    bus->addDefaultDevices();
    ASSERT_TRUE(model->enumerateDevices());
    ASSERT_TRUE(openListed(kInterruptFunctionId));
    const std::vector<std::u16string> before = titles();

    // The selection dialog re-enumerates while the function is debugged: the list changes order and
    // length, the selection moves to a plain device, and then past the end of a shorter list.
    bus->unplug("1-1");
    bus->plug(plainSpec("1-3"));
    ASSERT_TRUE(model->enumerateDevices());
    model->setSelectedIndex(listed(u"USB\\VID_F055&PID_7A00\\1-3"));
    EXPECT_EQ(titles(), before);
    EXPECT_EQ(model->getFunctionInterfaces(), (std::set<int>{2}));
    ASSERT_TRUE(model->getDebuggedDevice());
    EXPECT_EQ(model->getDebuggedDevice()->instanceId, kInterruptFunctionId);

    model->setSelectedIndex(2);
    bus->unplug("1-3");
    ASSERT_TRUE(model->enumerateDevices());
    EXPECT_EQ(model->deviceCount(), 2);
    EXPECT_EQ(model->getSelectedIndex(), -1);
    EXPECT_EQ(titles(), before);

    // Outside the list nothing is selected, and nothing opens.
    model->setSelectedIndex(7);
    EXPECT_EQ(model->getSelectedIndex(), -1);
    model->setSelectedIndex(-3);
    EXPECT_EQ(model->getSelectedIndex(), -1);
    EXPECT_FALSE(model->getSelectedDevice());
    EXPECT_FALSE(model->openSelected());
    EXPECT_FALSE(model->getDevice(2));
}

// An id handed over straight from the list: opening with a refreshed list replaces that list, and
// the open must still work out the hub data of the device it was given.
TEST_F(DevInfoModelTest, OpenWithAnIdThatLivesInTheListItReplaces)
{
    bus->addDefaultDevices();
    ASSERT_TRUE(model->enumerateDevices());
    const int index = listed(kInterruptFunctionId);
    ASSERT_GT(index, 0);
    model->openInstance(model->devices()[static_cast<std::size_t>(index)].instanceId, false);
    ASSERT_TRUE(model->hasHandle());
    EXPECT_EQ(model->getInstanceId(), kInterruptFunctionId);
    ASSERT_EQ(model->deviceCount(), 1);
    EXPECT_EQ(model->devices()[0].instanceId, kInterruptFunctionId);
    EXPECT_EQ(model->getEndpointCount(), 5);
    EXPECT_EQ(model->endpointTitle(2), u"EP: 4 Interrupt OUT");
}

// A device on port 4 of an external hub: the parent walk finds that hub and port, and the model
// reads the connection information there.
TEST_F(DevInfoModelTest, DeviceBehindAnExternalHub)
{
    EmulatedDeviceSpec hub;
    hub.sysName = "1-3";
    hub.deviceDescriptor = emu::deviceDescriptor(0xF055, 0x7D00, 0x09, 0, 0, 0);
    hub.configDescriptor = emu::configDescriptor({{0, 0x09, {{0x81, TransferType::Interrupt, 1, 12}}}});
    bus->plug(hub);
    bus->plug(plainSpec("1-3.4"));

    ASSERT_TRUE(model->enumerateDevices());
    const std::u16string id = u"USB\\VID_F055&PID_7A00\\1-3.4";
    const auto entry = model->getDevice(listed(id));
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->locationInfo.starts_with(u"Port_#0004.Hub_#")) << u8(entry->locationInfo);
    EXPECT_EQ(entry->productString, u"Plain Device");
    EXPECT_EQ(model->deviceCount(), 1); // the hub is no device of the maker's class

    model->openInstance(id, false);
    ASSERT_TRUE(model->hasHandle());
    EXPECT_EQ(model->getHubPort(), 4u);
    EXPECT_NE(u8(model->getHubPath()).find("1-3"), std::string::npos) << u8(model->getHubPath());
    EXPECT_EQ(titles(), (std::vector<std::u16string>{u"EP: 1 Bulk OUT", u"EP: 1 Bulk IN", u"EP: 0 Control OUT/IN"}));
}

// A device whose hub sysfs does not show (a container, a partial sysfs) is listed all the same,
// at the top of the tree, and opens; its strings, which no hub can be asked for, are the kernel's.
TEST_F(DevInfoModelTest, ADeviceWithoutItsHubIsListedWithTheKernelsStrings)
{
    bus->plug(plainSpec("1-3.4"));
    EmulatedDeviceSpec composite = EmulatedBus::withDefaultDevices()->device("1-2")->spec();
    composite.sysName = "1-5.2";
    bus->plug(composite);

    ASSERT_TRUE(model->enumerateDevices());
    EXPECT_EQ(model->deviceCount(), 3);
    struct Case {
        std::u16string id;
        std::u16string location;
        std::u16string product;
        std::u16string manufacturer;
    };
    const Case cases[] = {
        {u"USB\\VID_F055&PID_7A00\\1-3.4", u"Port_#0004.Hub_#0000", u"Plain Device", u"Tarvo Test"},
        {u"USB\\VID_F055&PID_7901&MI_00\\1-5.2:1.0", u"", u"KX790 Composite", u"Tarvo Emulated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(u8(c.id));
        const auto entry = model->getDevice(listed(c.id));
        ASSERT_TRUE(entry);
        EXPECT_TRUE(entry->handleValid);
        EXPECT_EQ(entry->locationInfo, c.location);
        EXPECT_EQ(entry->productString, c.product);
        EXPECT_EQ(entry->manufacturerString, c.manufacturer);
    }
    // It opens.
    model->openInstance(cases[0].id, false);
    EXPECT_TRUE(model->hasHandle());
}

TEST_F(DevInfoModelTest, SpeedFromTheHubsConnectionInformation)
{
    // A SuperSpeed device reports high speed in the extended record; the version 2 record's flags
    // raise it to 3.
    const std::pair<usb::UsbSpeed, int> rows[] = {{usb::UsbSpeed::Low, 0},
                                                  {usb::UsbSpeed::Full, 1},
                                                  {usb::UsbSpeed::High, 2},
                                                  {usb::UsbSpeed::Super, 3},
                                                  {usb::UsbSpeed::SuperPlus, 3}};
    for (const auto& [speed, expected] : rows) {
        EmulatedDeviceSpec s = plainSpec("1-1");
        s.speed = speed;
        bus->plug(s);
        DevInfoModel m(*setup);
        m.openInstance(u"USB\\VID_F055&PID_7A00\\1-1", false);
        ASSERT_TRUE(m.hasHandle());
        EXPECT_EQ(m.getSpeed(), expected) << static_cast<int>(speed);
        m.shutdown();
    }
}

TEST_F(DevInfoModelTest, ListsAtMostSixteenDevices)
{
    for (int port = 1; port <= 17; ++port)
        bus->plug(plainSpec("1-" + std::to_string(port), static_cast<std::uint16_t>(0x7A00 + port)));
    ASSERT_TRUE(model->enumerateDevices());
    ASSERT_EQ(model->deviceCount(), kMaxListedDevices);
    std::set<std::u16string> pids;
    for (const auto& e : model->devices()) {
        EXPECT_TRUE(e.handleValid) << u8(e.instanceId);
        pids.insert(e.pid);
    }
    EXPECT_EQ(pids.size(), 16u);
}

TEST_F(DevInfoModelTest, DeviceBusyElsewhereIsListedWithItsOpenError)
{
    bus->addDefaultDevices();
    bus->device("1-1")->setBusyElsewhere(true);
    ASSERT_TRUE(model->enumerateDevices());
    ASSERT_EQ(model->deviceCount(), 3);
    const auto entry = model->getDevice(listed(kLoopbackId));
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->handleValid);
    EXPECT_TRUE(entry->openError.starts_with(u"设备句柄获取失败：设备可能被独占，")) << u8(entry->openError);
    EXPECT_GT(entry->openError.size(), std::u16string(u"设备句柄获取失败：设备可能被独占，").size());
    const auto debuggable = std::count_if(model->devices().begin(), model->devices().end(),
                                          [](const DeviceListEntry& e) { return e.handleValid; });
    EXPECT_EQ(debuggable, 2);
}

TEST_F(DevInfoModelTest, StringTextsWithoutIndexOrWithoutLanguageTable)
{
    EmulatedDeviceSpec noIndex = plainSpec("1-1");
    noIndex.deviceDescriptor = emu::deviceDescriptor(0xF055, 0x7A01, 0xFF, 0, 2, 0);
    bus->plug(noIndex);
    EmulatedDeviceSpec noStrings = plainSpec("1-2", 0x7A02);
    noStrings.languages.clear();
    bus->plug(noStrings);
    ASSERT_TRUE(model->enumerateDevices());

    const auto a = model->getDevice(listed(u"USB\\VID_F055&PID_7A01\\1-1"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->manufacturerString, u"No String Descriptor");
    EXPECT_EQ(a->productString, u"Plain Device");
    const auto b = model->getDevice(listed(u"USB\\VID_F055&PID_7A02\\1-2"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->manufacturerString, u"");
    EXPECT_EQ(b->productString, u"");
}

TEST_F(DevInfoModelTest, UnknownDeviceAndReopenAfterReplug)
{
    bus->addDefaultDevices();
    model->openInstance(u"USB\\VID_F055&PID_0000\\9-9", false);
    EXPECT_FALSE(model->hasHandle());
    EXPECT_EQ(model->getEndpointCount(), 0);
    EXPECT_FALSE(model->getEndpoint(0));

    model->openInstance(kLoopbackId, false);
    ASSERT_TRUE(model->hasHandle());
    // Opened from the command line: the list holds this one device, selected.
    EXPECT_EQ(model->deviceCount(), 1);
    EXPECT_EQ(model->getSelectedIndex(), 0);
    EXPECT_EQ(model->getEndpointCount(), 5);
    const usb::Handle first = model->getHandle();

    auto device = bus->device("1-1");
    bus->unplug("1-1");
    bus->replug(device);
    model->openInstance(kLoopbackId, false);
    ASSERT_TRUE(model->hasHandle());
    EXPECT_NE(model->getHandle(), first);
    EXPECT_EQ(model->getEndpointCount(), 5);
    // The replaced handle fails cleanly; it never reaches the new device.
    std::uint8_t buffer[8];
    std::uint32_t length = sizeof buffer;
    EXPECT_EQ(KX790ReadEndP(first, 1, buffer, &length), 0);

    model->shutdown();
    EXPECT_FALSE(model->hasHandle());
    model->shutdown();
}

// Configuration descriptors a device may send that are wrong: the model lists and opens such a
// device without reading out of bounds, and the pipes it cannot match stay unmatched.
TEST_F(DevInfoModelTest, MalformedConfigurationDescriptorsFromADevice)
{
    const std::vector<std::vector<std::uint8_t>> bad = {
        {9, 2, 0xFF, 0xFF, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 0xFF, 0, 0, 0, 7, 5, 0x81, 2},     // cut short
        {9, 2, 25, 0, 1, 1, 0, 0x80, 50, 0, 4, 0, 0, 1, 0xFF, 0, 0, 0, 7, 5, 0x81, 2, 0, 2, 0}, // zero length
        {9, 2, 25, 0, 1, 1, 0, 0x80, 50, 7, 5, 0x81, 2, 0, 2, 0, 9, 4, 0, 0, 1, 0xFF, 0, 0, 0}, // misplaced
        {9, 2, 9, 0, 0, 1, 0, 0x80, 50},                                                        // empty
        {2, 2},
    };
    int port = 1;
    for (const auto& config : bad) {
        EmulatedDeviceSpec s = plainSpec("1-" + std::to_string(port), static_cast<std::uint16_t>(0x7B00 + port));
        s.configDescriptor = config;
        bus->plug(s);
        ++port;
    }
    ASSERT_TRUE(model->enumerateDevices());
    for (int i = 0; i < model->deviceCount(); ++i) {
        DevInfoModel m(*setup);
        ASSERT_TRUE(m.enumerateDevices());
        m.setSelectedIndex(i);
        m.openSelected();
        const auto d = m.parseConfigDescriptor();
        for (int e = 0; e < m.getEndpointCount(); ++e)
            (void)m.endpointTitle(e);
        for (const auto& c : d.configs)
            for (const auto& itf : c.interfaces)
                for (const auto& ep : itf.endpoints)
                    (void)m.findOpenPipeIndex(ep);
    }
}

} // namespace
} // namespace valkyn

namespace valkyn {
namespace {

// The process-wide model over the process-wide stack's backend: on the default emulated bus (the
// one VALKYN_USB_BACKEND=emulated chooses; put in place here, as other tests may have replaced it)
// it lists both default devices. Only the list is touched, so the model's debugged device stays.
TEST(DevInfoModelInstance, ListsTheDefaultEmulatedBus)
{
    const std::shared_ptr<usb::UsbBackend> previous = usb::UsbStack::instance().backend();
    usb::UsbStack::instance().replaceBackend(EmulatedBus::withDefaultDevices());
    struct Restore {
        std::shared_ptr<usb::UsbBackend> backend;
        ~Restore() { usb::UsbStack::instance().replaceBackend(backend); }
    } restore{previous};
    DevInfoModel& model = DevInfoModel::instance();
    EXPECT_EQ(&model, &DevInfoModel::instance());
    ASSERT_TRUE(model.enumerateDevices());
    std::set<std::u16string> ids;
    for (const auto& e : model.devices())
        ids.insert(e.instanceId);
    EXPECT_TRUE(ids.count(kLoopbackId));
    EXPECT_TRUE(ids.count(kBulkFunctionId));
    EXPECT_TRUE(ids.count(kInterruptFunctionId));
}

} // namespace
} // namespace valkyn
