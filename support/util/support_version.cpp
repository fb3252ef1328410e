// The support library's components (structure descriptors, typed memory, tree,
// hash table, streams and filters) are not built yet; this keeps the target.
namespace support {
const char* Version() { return "tamux-support 0"; }
}
