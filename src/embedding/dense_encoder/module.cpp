// Module norvelta.middleware.embedding.dense_encoder: binds its globals and
// defines SentenceTransformerEmbedding.
#include <pybind11/numpy.h>

#include "../../runtime/module.hpp"
#include "operations.hpp"

namespace dense_encoder {

// `defaults` holds values for the trailing optional parameters of `spec`; when omitted it is
// empty, which suits functions whose parameters are all required. A second definition under the
// same name replaces the first.
py::object define(py::dict ns, py::handle globals, const nrt::FunctionSpec& spec,
                  py::tuple defaults) {
  py::object function = nrt::make_function(spec, std::move(defaults), globals, kClassName);
  ns[py::str(spec.name)] = function;
  return function;
}

namespace {

constexpr const char* kClassDoc = R"(A class for doing SentenceTransformers embeddings.

    With ``device`` left as None, the embedder looks for an Apple Silicon
    Metal ("mps") device or a CUDA device and otherwise uses the CPU.
    llm-embedder is the default model.

    Example::

        from norvelta.middleware.embedding import SentenceTransformerEmbedding

        embedder = SentenceTransformerEmbedding()
        vector = embedder.generate_embedding("This is an example sentence.")
        question = embedder.generate_embedding(
            "What is an example question?", mode="query")

    In practice one embeds context such as
    "{TITLE} <<< {SECTION} <<< {SUBSECTION} <<< {PARAGRAPH}".
    )";

// Runs the imports first and builds the class last, so a failed import leaves the module without
// the class.
void body(py::module_ module) {
  py::module_ typing = py::module_::import("typing");
  // The annotation texts in the parameter tables, such as "Union[str, UUID]", refer to these
  // names.
  for (const char* name : {"Any", "List", "Tuple", "Optional", "Dict", "Union"}) {
    module.attr(name) = typing.attr(name);
  }
  py::module_ uuid = py::module_::import("uuid");
  module.attr("uuid") = uuid;
  // init_impl reads this global to tell a catalogue id from a model name, so it must be the class
  // and not the module.
  module.attr("UUID") = uuid.attr("UUID");
  module.attr("os") = py::module_::import("os");
  module.attr("torch") = py::module_::import("torch");
  module.attr("np") = py::module_::import("numpy");
  // The token-id reader's access to NumPy's C interface is loaded here,
  // with the module's own imports, not by the first chunk_text of a
  // process through whatever import its caller's builtins provide.
  py::detail::npy_api::get();
  module.attr("gc") = py::module_::import("gc");
  module.attr("SentenceTransformer") =
      py::module_::import("sentence_transformers").attr("SentenceTransformer");
  module.attr("logging") = py::module_::import("logging");

  // A borrowed reference to the live module dictionary. The functions receive this same
  // dictionary, not a copy, so replacing `torch` or `SentenceTransformer` on the module affects
  // later calls.
  py::handle globals = PyModule_GetDict(module.ptr());
  py::dict ns;
  // Given explicitly because `type` would otherwise take it from the calling Python frame, which
  // here belongs to whoever imports the module.
  ns["__module__"] = py::str(kModuleName);
  ns["__qualname__"] = py::str(kClassName);
  ns["__doc__"] = py::str(kClassDoc);
  add_init(ns, globals);
  add_set_model_config(ns, globals);
  add_set_instructions(ns, globals);
  add_instructions(ns, globals);
  add_reset_model(ns, globals);
  add_call(ns, globals);
  add_get_preamble_prefix(ns, globals);
  add_model_property(ns, globals);
  add_tokenizer_property(ns, globals);
  add_detect_torch_device(ns, globals);
  add_chunk_text(ns, globals);
  add_embed_chunks(ns, globals);
  add_generate_embedding(ns, globals);

  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  // The empty bases tuple makes `object` the base. `type` copies the namespace, so every operation
  // has to be in `ns` before this call; later additions would not reach the class.
  module.attr(kClassName) = type(kClassName, py::tuple(), ns);
}

nrt::ModuleRecord record{"dense_encoder", kModuleName, body};

}  // namespace
}  // namespace dense_encoder

// Stands outside the namespace and therefore names the record by its full path; the unnamed
// namespace around it needs no qualifier.
NRT_DEFINE_MODULE(dense_encoder, ::dense_encoder::record)
