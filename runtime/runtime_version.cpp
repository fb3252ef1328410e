// Identifies the runtime library build.
namespace runtime {
const char* Version() { return "tamux-runtime 0"; }
}
