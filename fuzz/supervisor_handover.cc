// The handover of an upgrade in place, read by a new program: any bytes at
// all, since a file from another version (or a damaged one) must be refused
// without harm. A handover that is read must leave a table that holds
// together (every link on both of its records' chains, every count of the
// links that need a record right, names unique) and be written back as a
// text that reads back to itself; one that is refused must leave nothing.
// The system calls are the unit tests' fakes, the reader and the table the
// program's own.
#include <stdlib.h>

#include <set>
#include <string>

#include "check.h"
#include "fake_system.h"
#include "handover.h"
#include "marks.h"
#include "need_links.h"
#include "service_table.h"
#include "status_file.h"

namespace {

void check_table()
{
    std::set<std::string> names;
    for (Service** at = &service_list; Service* s = *at; at = &s->next_record) {
        FUZZ_CHECK(s->back_link == at);
        FUZZ_CHECK(names.insert(s->dir_name).second);
        for (NeedLink** l_at = &s->needs; NeedLink* l = *l_at; l_at = &l->next_need) {
            FUZZ_CHECK(l->back_need == l_at && l->service == s);
            bool on_other = false;
            for (NeedLink* u = l->dependency->needed_by; u; u = u->next_user)
                on_other = on_other || u == l;
            FUZZ_CHECK(on_other);
        }
        int users = 0;
        for (NeedLink** l_at = &s->needed_by; NeedLink* l = *l_at; l_at = &l->next_user, ++users)
            FUZZ_CHECK(l->back_user == l_at && l->dependency == s);
        FUZZ_CHECK(s->needed_by_count == users);
    }
}

std::string written(int lock_fd)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    FUZZ_CHECK(out && write_handover(out, lock_fd));
    FUZZ_CHECK(fclose(out) == 0);
    std::string result(text, size);
    free(text);
    return result;
}

// The lock's descriptor as the handover names it, -1 when it is refused.
int read(std::string_view text)
{
    HandoverDescriptors d;
    char why[256];
    bool done = read_handover(text, d, why, sizeof why);
    free(d.kept);
    return done ? d.lock_fd : -1;
}

void new_program()
{
    fake::reset_world();
    forget_marks();
    resume_published_count({0, false});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    new_program();
    int lock_fd = read({reinterpret_cast<const char*>(data), size});
    if (lock_fd < 0) {
        FUZZ_CHECK(service_list == nullptr);
        return 0;
    }
    check_table();
    // Written back with the lock it named, as the new program would.
    const std::string once = written(lock_fd);
    new_program();
    FUZZ_CHECK(read(once) == lock_fd);
    check_table();
    FUZZ_CHECK(written(lock_fd) == once);
    new_program();
    return 0;
}
