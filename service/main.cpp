// The metadata service process: started by its host on demand, serves connections until an
// idle check finds none.
#include "service/ServiceDelegate.h"

#include <malloc.h>

int main() {
    // Blocks of a megabyte and more (large pictures, their frames) are mapped on their own and
    // go back to the system when freed; the C library would otherwise raise this bound as such
    // blocks are freed and keep later ones in its heaps after their connections close.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    // What is below that stays in the heaps up to two megabytes each: a usual cover's blocks (a
    // few hundred kilobytes each: its bytes, a tag's text of it, its frame) would otherwise go
    // back to the system as they are freed and be faulted in again by the next request, page
    // by page, which cost more than reading the file.
    mallopt(M_TRIM_THRESHOLD, 2 * 1024 * 1024);
    auto delegate = ServiceDelegate::init();
    auto listener = kw::xpc::NSXPCListener::serviceListener();
    listener->setDelegate(delegate);
    listener->resume();
}
