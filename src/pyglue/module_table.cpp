// Every module of the package, by dotted name. Adding a module: write its
// init function in the source file named after it and list it here.
#include "pyglue/registry.h"

namespace vantor_protocol {
namespace auto_annotation_task {
// These declarations stand in for headers. Namespace and signature have to match the definition
// exactly: the table takes each function's address, so a mismatch surfaces as an unresolved symbol
// when linking.
void init(pybind11::module_&);
}
namespace base_runner {
void init(pybind11::module_&);
}
namespace utils {
// Belongs to the utils package itself, which has contents of its own besides the submodules
// declared below.
void init(pybind11::module_&);
namespace constants {
void init(pybind11::module_&);
}
namespace buffered_stream {
void init(pybind11::module_&);
}
namespace health {
void init(pybind11::module_&);
}
namespace batcher {
void init(pybind11::module_&);
}
namespace watchdog {
void init(pybind11::module_&);
}
namespace ffmpeg {
void init(pybind11::module_&);
}
namespace video_metadata {
void init(pybind11::module_&);
}
namespace pid_controller {
void init(pybind11::module_&);
}
namespace grpc_server {
void init(pybind11::module_&);
}
namespace thread_pool_executor_limited_deque {
void init(pybind11::module_&);
}
namespace auto_annotation_task {
namespace logger {
// Nested under utils, so this namespace is distinct from the top-level auto_annotation_task above,
// which is a module with its own init. This one declares no init at its own level, in line with
// the null pointer in its table entry.
void init(pybind11::module_&);
}
namespace frame_drop_chance {
void init(pybind11::module_&);
}
namespace metrics {
void init(pybind11::module_&);
}
namespace concept_filter {
void init(pybind11::module_&);
}
}  // namespace auto_annotation_task
}  // namespace utils
}  // namespace vantor_protocol

namespace vp::glue {

// Built on the first call and constant afterwards. find_module() returns pointers to its elements,
// so the vector must not be changed or rebuilt while the process runs.
const std::vector<ModuleEntry>& module_table() {
  namespace vpu = vantor_protocol::utils;
  namespace vp = vantor_protocol;
  // Names are complete dotted names compared for equality, and as they are unique their order does
  // not affect a lookup. Python imports parents first, so a nested module also needs an entry for
  // each package between it and the root: "vantor_protocol.utils.auto_annotation_task.logger"
  // relies on the entries for utils and utils.auto_annotation_task. The kind has to fit the entry:
  // a kNamespace entry is given no loader, so an init listed there would not run, while a kModule
  // or kPackage entry with a null init fails to import.
  static const std::vector<ModuleEntry> table = {
      {"vantor_protocol.auto_annotation_task", ModuleKind::kModule,
       &vp::auto_annotation_task::init},
      {"vantor_protocol.base_runner", ModuleKind::kModule, &vp::base_runner::init},
      {"vantor_protocol.utils", ModuleKind::kPackage, &vpu::init},
      {"vantor_protocol.utils.constants", ModuleKind::kModule, &vpu::constants::init},
      {"vantor_protocol.utils.buffered_stream", ModuleKind::kModule, &vpu::buffered_stream::init},
      {"vantor_protocol.utils.health", ModuleKind::kModule, &vpu::health::init},
      {"vantor_protocol.utils.batcher", ModuleKind::kModule, &vpu::batcher::init},
      {"vantor_protocol.utils.watchdog", ModuleKind::kModule, &vpu::watchdog::init},
      {"vantor_protocol.utils.ffmpeg", ModuleKind::kModule, &vpu::ffmpeg::init},
      {"vantor_protocol.utils.video_metadata", ModuleKind::kModule, &vpu::video_metadata::init},
      {"vantor_protocol.utils.pid_controller", ModuleKind::kModule, &vpu::pid_controller::init},
      {"vantor_protocol.utils.grpc_server", ModuleKind::kModule, &vpu::grpc_server::init},
      {"vantor_protocol.utils.thread_pool_executor_limited_deque", ModuleKind::kModule,
       &vpu::thread_pool_executor_limited_deque::init},
      {"vantor_protocol.utils.auto_annotation_task", ModuleKind::kNamespace, nullptr},
      {"vantor_protocol.utils.auto_annotation_task.logger", ModuleKind::kModule,
       &vpu::auto_annotation_task::logger::init},
      {"vantor_protocol.utils.auto_annotation_task.frame_drop_chance", ModuleKind::kModule,
       &vpu::auto_annotation_task::frame_drop_chance::init},
      {"vantor_protocol.utils.auto_annotation_task.metrics", ModuleKind::kModule,
       &vpu::auto_annotation_task::metrics::init},
      {"vantor_protocol.utils.auto_annotation_task.concept_filter", ModuleKind::kModule,
       &vpu::auto_annotation_task::concept_filter::init},
  };
  return table;
}

}  // namespace vp::glue
