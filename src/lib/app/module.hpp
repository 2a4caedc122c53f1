#pragma once
// The program past its start's claim is a module of its own beside the executable: a
// start that hands over to the running copy ends without loading the toolkit, whose
// loading would be nearly all of its time.

namespace ovik::shell::gtk {
struct StartClaim;
}

// What the executable calls in the module: it takes the claim over and runs the program,
// never returning. Named for the version (OVIK_MODULE_ENTRY, from the build): a module of
// another one (an upgrade between a start and a restart of the program in its process)
// lacks it and is refused, rather than handed a claim it would read otherwise.
extern "C" [[noreturn]] void OVIK_MODULE_ENTRY(ovik::shell::gtk::StartClaim* claim);

#define OVIK_MODULE_TEXT(name) OVIK_MODULE_TEXT_(name)
#define OVIK_MODULE_TEXT_(name) #name
inline constexpr const char* kModuleEntry = OVIK_MODULE_TEXT(OVIK_MODULE_ENTRY);
