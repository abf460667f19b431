// The operator library exports nothing that others call: loading it registers
// its operators. This symbol exists so that a program can refer to the library.
namespace cpu_op {
void OpsPlaceholder() {}
}  // namespace cpu_op
