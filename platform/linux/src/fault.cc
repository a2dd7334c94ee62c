// Failures on demand, for tests: the nth call of a site from the moment it
// is armed fails once, as an allocation or a thread creation may fail on a
// kernel short of memory.  Every call of a site is counted, so a test can
// walk the calls of a road one by one.
#include <atomic>

#include "internal.h"
#include "sim/kernel.h"

namespace {

struct Site {
	const char *name;
	std::atomic<unsigned long> calls{0};
	std::atomic<unsigned long> fail_at{0};	// the call number that fails; 0: none
};

Site sites[simlinux::kFaultSites] = {{"alloc"}, {"kthread_create"}};

Site *site_named(const std::string &name)
{
	for (Site &s : sites)
		if (name == s.name)
			return &s;
	return nullptr;
}

thread_local int fault_free;

}  // namespace

namespace simlinux {

FaultFree::FaultFree() { fault_free++; }
FaultFree::~FaultFree() { fault_free--; }

bool fault_hit(FaultSite site)
{
	if (fault_free)
		return false;
	Site &s = sites[site];
	unsigned long n = s.calls.fetch_add(1) + 1;
	unsigned long at = s.fail_at.load();

	return at != 0 && n == at && s.fail_at.compare_exchange_strong(at, 0);
}

}  // namespace simlinux

namespace simk {

int fail_nth(const std::string &site, unsigned long nth)
{
	Site *s = site_named(site);

	if (!s)
		return -EINVAL;
	s->fail_at.store(nth ? s->calls.load() + nth : 0);
	return 0;
}

unsigned long site_calls(const std::string &site)
{
	Site *s = site_named(site);

	return s ? s->calls.load() : 0;
}

}  // namespace simk
