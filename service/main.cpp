// The metadata service process: started by its host on demand, serves connections until an
// idle check finds none.
#include "service/ServiceDelegate.h"

#include <malloc.h>

int main() {
    // Blocks of a quarter megabyte and more (pictures, their frames) are mapped on their own and
    // go back to the system when freed; the C library would otherwise raise this bound as such
    // blocks are freed and keep later ones in its heaps after their connections close.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    auto delegate = ServiceDelegate::init();
    auto listener = kw::xpc::NSXPCListener::serviceListener();
    listener->setDelegate(delegate);
    listener->resume();
}
