#include "command_table.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>

namespace {

// The driver's ioctl type letter 'g' in bits 8 to 15, the command number in
// bits 0 to 7, and no direction or size bits: the argument travels by value.
constexpr uint32_t request_number(uint32_t command) { return ('g' << 8) | command; }

constexpr uint32_t LED_SET_CTL_IOC_NUM = request_number(0x02);
constexpr uint32_t BUZ_SET_CTL_IOC_NUM = request_number(0x04);
constexpr uint32_t BUTTON_TEST_IN_IOC_NUM = request_number(0x09);

}  // namespace

// The usage page lists the rows in this order, which is not numeric order.
constexpr CommandSpec command_table[] = {
    {request_number(0x01), 1, 0, "BTNCPY_IOC_SET_NUM",
     "pid\n\t\tSet the pid of the btncpy daemon. A signal 10 is send when the copy button is "
     "pressed shortly,\n\t\ta signal 12 is send when the button is pressed long. (In both cases "
     "at release of the button."},
    {LED_SET_CTL_IOC_NUM, 3, 0, "LED_SET_CTL_IOC_NUM",
     "index color state\n\t\tSet led. (index < 16, color < 4, state < 4)"},
    {request_number(0x03), 1, 1, "LED_GET_CTL_IOC_NUM", "index\n\t\tGet led status"},
    {BUZ_SET_CTL_IOC_NUM, 3, 0, "BUZ_SET_CTL_IOC_NUM",
     "time freq state\n\t\tSet buzzer state (time < 32, freq < 16, state < 4)"},
    {BUTTON_TEST_IN_IOC_NUM, 2, 0, "BUTTON_TEST_IN_IOC_NUM",
     "pid button\n\t\tSend signal 10 to pid when button is pressed (0 reset, 1 copy, 2 power)"
     "\n\t\tNote: this resets the 'BTNCPY_IOC_SET_NUM' pid"},
    {request_number(0x0a), 0, 0, "BUTTON_TEST_OUT_IOC_NUM", "\n\t\tResets 'BUTTON_TEST_OUT_IOC_NUM'"},
    {request_number(0x05), 1, 0, "SPR_HD0_IOC_NUM", "arg\n\t\t?"},
    {request_number(0x06), 1, 1, "GPOUT_BLK_QUERY_IOC_NUM", "arg\n\t\t?"},
    {request_number(0x07), 1, 0, "BTN_POWER_ENABLE", "0|1\n\t\tDis- or enable power button?"},
    {request_number(0x08), 1, 0, "BTN_RESET_ENABLE", "0|1\n\t\tDis- or enable reset button?"},
    {request_number(0x16), 1, 0, "WOL_ICO_ENABLE", "0|1\n\t\tDis- or enable wol on shutdown."},
    {request_number(0x20), 0, 0, "POWER_RESUME_SET", "\n\t\tSet in low power mode?"},
    {request_number(0x21), 0, 0, "POWER_RESUME_CLR", "\n\t\tRelease from low power mode?"},
    {0, 0, 0, nullptr, nullptr},
};

uint32_t pack_argument(uint32_t request, const ArgValues& args)
{
    // Arguments are taken as their 32-bit two's-complement patterns.
    const uint32_t a1 = static_cast<uint32_t>(args[0]);
    const uint32_t a2 = static_cast<uint32_t>(args[1]);
    const uint32_t a3 = static_cast<uint32_t>(args[2]);
    switch (request) {
    case LED_SET_CTL_IOC_NUM:   // index, color, state
        return ((a1 << 4) & 0xFF) | ((a2 & 3) << 2) | (a3 & 3);
    case BUZ_SET_CTL_IOC_NUM:   // time, freq, state
        return ((a1 & 0x1F) << 6) | ((a2 & 0xF) << 2) | (a3 & 3);
    case BUTTON_TEST_IN_IOC_NUM:   // pid, button: the pid's top three bits drop out
        return (a1 << 3) | (a2 & 7);
    default:
        return a1;
    }
}

int32_t issue_request(int fd, const CommandSpec& command, const ArgValues& args)
{
    // Widened explicitly: a 32-bit vararg read back as unsigned long by the
    // callee would leave the upper half of the register unspecified.
    const unsigned long argument = pack_argument(command.request, args);
    return ioctl(fd, static_cast<unsigned long>(command.request), argument);
}

const CommandSpec* find_command(const char* word)
{
    const size_t n = strlen(word);
    if (n == 0)
        return nullptr;
    const CommandSpec* found = nullptr;
    for (const CommandSpec* row = command_table; row->request != 0; ++row) {
        if (strncasecmp(word, row->keyword, n) != 0)
            continue;
        if (found) {
            printf("Ambiguous command %s\n", word);
            return nullptr;
        }
        found = row;
    }
    if (!found)
        printf("Unrecognized command %s\n", word);
    return found;
}
