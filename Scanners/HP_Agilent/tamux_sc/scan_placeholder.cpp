// Keeps the scanner library non-empty while its components are being built.
namespace tamux { int ScannerLibraryPresent() { return 1; } }
