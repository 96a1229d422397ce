// Faults on request for this test executable: the n-th allocation or thread creation from now,
// on any thread, fails (std::bad_alloc; EAGAIN), as when the system runs out of memory or of
// threads. Off (0) unless a test arms it.
#pragma once

namespace vessik::testing {

void fail_allocation_after(long count);      // the count-th operator new from now throws
void fail_thread_creation_after(int count);  // the count-th pthread_create from now fails
void disarm_faults();
bool fault_pending();  // armed and not yet fired

}  // namespace vessik::testing
