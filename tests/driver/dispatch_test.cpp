/*
 * Sends requests to the loaded driver and checks the status that comes back together with the
 * debugger lines written on the way. Each test takes its mark after the setup, so messages from
 * the load stay out of the comparison. Where a line names the file object, its address is looked
 * up from the open handle, which ties the message to the request that caused it.
 */
#include "driver/device.h"
#include "driver_fixture.h"

namespace mirlts_test {
namespace {

using ::testing::ElementsAre;

class Dispatch : public DriverFixture {};

TEST_F(Dispatch, NullRequestIsAnsweredWithoutCompletion) {
    LoadOk();
    size_t mark = Mark();
    // Called directly, since a request sent through a handle always brings an IRP with it.
    EXPECT_EQ(device_dispatch(control_device, nullptr), STATUS_SUCCESS);
    EXPECT_THAT(LinesSince(mark), ElementsAre(Msg("device_dispatch: !irp.")));
}

TEST_F(Dispatch, CreateAndCloseNameTheFileObject) {
    LoadOk();
    size_t mark = Mark();
    HANDLE h = OpenOk();
    // Looked up while the handle is open, because the cleanup and close lines are compared with it
    // after the handle is gone.
    std::string fo = Ptr(pu::FileObjectOf(h));
    EXPECT_EQ(LinesSince(mark).at(0), Msg("device_dispatch: IRP_MJ_CREATE fileobj 0x" + fo + "."));
    mark = Mark();
    Close(h);
    std::vector<std::string> lines = LinesSince(mark);
    EXPECT_TRUE(ContainsInOrder(lines, {Msg("device_dispatch: IRP_MJ_CLEANUP fileobj 0x" + fo + "."),
                                        Msg("device_dispatch: IRP_MJ_CLOSE fileobj 0x" + fo + ".")}));
    EXPECT_EQ(lines.back(), Msg("device_dispatch: IRP_MJ_CLOSE fileobj 0x" + fo + "."));
}

TEST_F(Dispatch, UnservedMajorFunctionsSucceed) {
    LoadOk();
    // Opened before any mark is taken, so the create message does not show up among the lines of a
    // case.
    HANDLE h = Controller();
    std::string fo = Ptr(pu::FileObjectOf(h));
    struct Case {
        UCHAR major, minor;
        const char* text;
    };
    const Case cases[] = {
        {IRP_MJ_FLUSH_BUFFERS, 0, "major 0x9, minor 0x0"},
        {IRP_MJ_WRITE, 2, "major 0x4, minor 0x2"},
        {IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, "major 0xf, minor 0x0"},
        {IRP_MJ_SHUTDOWN, 0, "major 0x10, minor 0x0"},
        {IRP_MJ_SET_QUOTA, 7, "major 0x1a, minor 0x7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        size_t mark = Mark();
        pu::IoResult r = pu::SendRequest(h, c.major, c.minor);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, 0u);
        EXPECT_THAT(LinesSince(mark),
                    ElementsAre(Msg(std::string("device_dispatch: ") + c.text + " for 0x" + fo + ".")));
    }
}

TEST_F(Dispatch, PnpKeepsThePlatformDefault) {
    LoadOk();
    HANDLE h = Controller();
    size_t mark = Mark();
    EXPECT_EQ(pu::SendRequest(h, IRP_MJ_PNP, 0).status, STATUS_INVALID_DEVICE_REQUEST);
    // No line at all means the request did not take the logging path of the cases above, which
    // also return success.
    EXPECT_TRUE(LinesSince(mark).empty());
}

}  // namespace
}  // namespace mirlts_test
