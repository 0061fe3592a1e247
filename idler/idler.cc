// Waits until a signal ends it. Dispositions and the signal mask are left
// exactly as inherited, so an ignored or blocked signal keeps it waiting.
#include <unistd.h>

int main()
{
    pause();
    return 0;
}
