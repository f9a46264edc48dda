// The metadata service process: started by its host on demand, serves connections until an
// idle check finds none.
#include "service/ServiceDelegate.h"

int main() {
    auto delegate = ServiceDelegate::init();
    auto listener = kw::xpc::NSXPCListener::serviceListener();
    listener->setDelegate(delegate);
    listener->resume();
}
