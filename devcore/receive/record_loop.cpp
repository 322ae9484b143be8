// record_loop.cpp -- stub.
#include "receive/record_loop.h"
int record_loop(usb_dev_handle*) { return 0; }
