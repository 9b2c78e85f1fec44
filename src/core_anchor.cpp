// Keeps the core library non-empty on every platform.
namespace vantor_protocol {
int core_anchor = 0;
}
