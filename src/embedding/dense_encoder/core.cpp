// The embedder core: construction and model resolution, the fixed sequence
// sizes and the instruction table, the compute-device probe and the life of
// the lazily loaded model. Every operation reads the instance's attributes
// and the module's globals when it runs, so callers (and tests) may replace
// either at any time.
#include <array>
#include <exception>

#include "../../runtime/errors.hpp"
#include "../../runtime/objects.hpp"
#include "../../runtime/text.hpp"
#include "operations.hpp"

namespace dense_encoder {

namespace {

using nrt::Check;
using nrt::Param;
using nrt::truthy;

constexpr const char* kDefaultModel = "BAAI/llm-embedder";
constexpr const char* kServiceModule = "norvelta.services.models.services";
constexpr const char* kServiceName = "ModelService";

// --- small helpers -------------------------------------------------------

// Raises `type` with `value` as its argument (a message built from text
// forms, or the key a lookup missed).
[[noreturn]] void raise_with(PyObject* type, py::handle value) {
  // The object itself becomes the exception's argument, so a KeyError carries the missing key
  // rather than a sentence about it. Both kinds of value passed here, messages and modes, are str.
  PyErr_SetObject(type, value.ptr());
  nrt::rethrow();
}

void set(py::handle self, const char* name, py::handle value) {
  py::setattr(self, name, value);
}

py::object get(py::handle self, const char* name) { return py::getattr(self, name); }

py::object logger_of(py::handle self) { return get(self, "logger"); }

// `from norvelta.services.models.services import ModelService`, done the way
// the interpreter does it: through the module's builtin __import__, and a
// missing name reported as ImportError rather than AttributeError.
py::object import_model_service(const nrt::Args& args) {
  // Looked up at call time, so a replaced __import__ is honoured. If the builtin is missing
  // altogether, the failure is an ImportError, as for an import statement.
  py::object importer = args.builtin("__import__");
  if (!importer) nrt::raise(PyExc_ImportError, "__import__ not found");
  // The non-empty fromlist makes __import__ return the innermost module `services`; without it the
  // top package `norvelta` would come back and the lookup below would search the wrong object.
  // Level 0 means an absolute import.
  py::object module = importer(kServiceModule, py::none(), py::none(),
                               py::make_tuple(kServiceName), 0);
  // The C call is used because a failed lookup has to be inspected and translated here before it
  // becomes a C++ exception.
  PyObject* found = PyObject_GetAttrString(module.ptr(), kServiceName);
  if (found != nullptr) return py::reinterpret_steal<py::object>(found);
  // Only a missing attribute turns into ImportError; any other error raised during the lookup goes
  // on unchanged.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) nrt::rethrow();
  PyErr_Clear();
  // The module's file only enriches the message. A module without `__file__` is normal, so that
  // second error has to be cleared before more Python calls are made.
  py::object file = py::reinterpret_steal<py::object>(
      PyObject_GetAttrString(module.ptr(), "__file__"));
  if (!file) PyErr_Clear();
  // `file` may be null or some other object here. The %U format needs a real str, so both cases
  // take the "unknown location" wording and leave the exception's path as None.
  const bool located = file && PyUnicode_CheckExact(file.ptr());
  py::object message = nrt::steal(
      located ? PyUnicode_FromFormat("cannot import name '%s' from '%s' (%U)",
                                     kServiceName, kServiceModule, file.ptr())
              : PyUnicode_FromFormat("cannot import name '%s' from '%s' (unknown location)",
                                     kServiceName, kServiceModule));
  py::str name(kServiceModule);
  // Fills the exception's `name` and `path` attributes as well as its text, so handlers that read
  // them work as with a real import.
  PyErr_SetImportError(message.ptr(), name.ptr(), located ? file.ptr() : Py_None);
  nrt::rethrow();
}

// --- __init__ ------------------------------------------------------------

// A model identifier given as a UUID: its catalogue name, or the default
// model when the catalogue does not know it.
py::object resolve_model_id(const nrt::Args& args, py::handle model, py::handle model_config,
                            py::handle uuid_type) {
  py::handle self = args.self();
  // Imported and constructed only on the UUID paths, so an embedder given a plain model name never
  // needs the services module.
  py::object service = import_model_service(args)();
  py::object record = service.attr("get_model")(model);
  py::object resolved;
  // An unknown model is not fatal: it is logged as an error and replaced by the default. An
  // unknown configuration, further down, raises instead and ends the construction.
  if (truthy(record)) {
    resolved = record.attr("model_name");
    set(self, "model_name", resolved);
    logger_of(self).attr("debug")(
        nrt::concat({py::str("Model "), nrt::text_form(resolved),
                     py::str(" found in database, using")}));
  } else {
    logger_of(self).attr("error")(
        nrt::concat({py::str("Model "), nrt::text_form(model),
                     py::str(" not found in database, using default")}));
    // The fallback name is also returned, so an unknown UUID gets the default model's instruction
    // table along with its name.
    resolved = py::str(kDefaultModel);
    set(self, "model_name", resolved);
  }
  // The configuration is looked up only to prove that it exists; the attribute keeps the UUID.
  // Anything that is not a UUID is stored as None.
  if (truthy(model_config) && py::isinstance(model_config, uuid_type)) {
    py::object config = service.attr("get_model_config")(model_config);
    if (!truthy(config)) {
      raise_with(PyExc_ValueError,
                 nrt::concat({py::str("Model config "), nrt::text_form(model_config),
                              py::str(" not found")}));
    }
    set(self, "model_config", model_config);
  } else {
    set(self, "model_config", py::none());
  }
  // The caller hands this name to _set_model_config, which needs a str and chooses the instruction
  // table by it; the UUID itself would not do.
  return resolved;
}

// Only a configuration UUID: the configuration's model names the embedder,
// while the instruction table stays with the `model` argument.
void resolve_config_id(const nrt::Args& args, py::handle model_config) {
  py::handle self = args.self();
  py::object service = import_model_service(args)();
  py::object config = service.attr("get_model_config")(model_config);
  // Two lookups have to succeed, first the configuration and then the model its `model_id` points
  // to. Both attributes are set only after that, so a failure leaves model_name and model_config
  // as the constructor first set them.
  if (!truthy(config)) {
    raise_with(PyExc_ValueError,
               nrt::concat({py::str("Model config "), nrt::text_form(model_config),
                            py::str(" not found")}));
  }
  py::object record = service.attr("get_model")(config.attr("model_id"));
  if (!truthy(record)) {
    raise_with(PyExc_ValueError,
               nrt::concat({py::str("Model config "), nrt::text_form(config),
                            py::str(" references a model ("),
                            nrt::text_form(config.attr("model_id")),
                            py::str(") not found")}));
  }
  set(self, "model_config", config);
  set(self, "model_name", record.attr("model_name"));
}

// --- parameters ---------------------------------------------------------------

constexpr Param kSelf{"self"};

// `model` and `model_config` carry no Check because init_impl tells UUID from str itself and
// raises its own ValueError.
constexpr std::array kInitParams{
    kSelf, Param{"model", "Union[str, UUID]"}, Param{"model_config", "Optional[UUID]"},
    Param{"device", "Optional[str]", Check::StrOrNone}};
// Shared by _set_model_config and _set_instructions. The str check is what lets
// set_instructions_impl put the model into its log message without converting it.
constexpr std::array kModelParams{kSelf, Param{"model", "str", Check::Str}};
constexpr std::array kInstructionsParams{kSelf, Param{"usecase", "str", Check::Str},
                                         Param{"mode", "str", Check::Str}};
constexpr std::array kSelfOnly{kSelf};
constexpr std::array kSetterParams{kSelf, Param{"value"}};

// The positions the bodies read their arguments from, by name.
namespace init_arg {
NRT_PARAM(kInitParams, model);
NRT_PARAM(kInitParams, model_config);
NRT_PARAM(kInitParams, device);
}  // namespace init_arg

namespace model_arg {
NRT_PARAM(kModelParams, model);
}  // namespace model_arg

namespace instructions_arg {
NRT_PARAM(kInstructionsParams, usecase);
NRT_PARAM(kInstructionsParams, mode);
}  // namespace instructions_arg

namespace setter_arg {
NRT_PARAM(kSetterParams, value);
}  // namespace setter_arg

// The order of the steps matters. The logger must exist before the device probe, which writes to
// it, and device_type must be None before the probe, which overwrites it on success. The model is
// resolved after the plain defaults, because resolution replaces model_name and model_config.
py::object init_impl(const nrt::Args& args) {
  py::handle self = args.self();
  py::handle model = args[init_arg::model];
  py::handle model_config = args[init_arg::model_config];
  py::handle device = args[init_arg::device];

  set(self, "max_sequence", py::int_(kStartingMaxSequence));
  // The variable's text is kept as it is: any non-empty value selects DEBUG below, while an unset
  // variable gives False and so WARNING.
  py::object os = args.global("os");
  set(self, "debug_mode", os.attr("getenv")("NORVELTA_DEBUG_MODE", false));
  py::object logging = args.global("logging");
  set(self, "logger", logging.attr("getLogger")(kModuleName));
  // The logger is shared by all embedders: the last construction decides.
  logger_of(self).attr("setLevel")(
      logging.attr(truthy(get(self, "debug_mode")) ? "DEBUG" : "WARNING"));

  set(self, "device_type", py::none());
  set(self, "device", get(self, "_detect_torch_device")());
  set(self, "model_name", model);
  set(self, "opcount", py::int_(0));
  set(self, "MAX_OPCOUNT", py::int_(1000));
  set(self, "_model", py::none());
  set(self, "_tokenizer", py::none());
  set(self, "model_config", py::none());
  set(self, "normalize_embeddings", py::bool_(true));
  set(self, "INSTRUCTIONS", py::none());
  set(self, "default_usecase", py::str("qa"));
  set(self, "default_mode", py::str("passage"));

  logger_of(self).attr("debug")(nrt::concat(
      {py::str("Args: "), nrt::text_form(model), py::str(", "), nrt::text_form(device)}));
  // Written before the model is resolved, so model_name still shows the raw argument here, a UUID
  // included.
  logger_of(self).attr("debug")(
      nrt::concat({py::str("Kwargs: "), nrt::text_form(get(self, "__dict__"))}));

  // Changes the environment of the whole process, not just this embedder. It is set before this
  // instance can load a model, because the tokenizers library reads it.
  os.attr("environ")["TOKENIZERS_PARALLELISM"] = py::str("True");

  py::object uuid_type = args.global("UUID");
  py::object resolved;
  // A UUID model takes precedence, and resolve_model_id then deals with model_config too. A
  // configuration UUID decides only when the model is not a UUID, as in a call that passes
  // model_config alone and leaves `model` at its default name.
  if (py::isinstance(model, uuid_type)) {
    resolved = resolve_model_id(args, model, model_config, uuid_type);
  } else if (py::isinstance(model_config, uuid_type)) {
    resolve_config_id(args, model_config);
    // With model_config alone, `model` is still "BAAI/llm-embedder", so that model's instructions
    // are used even when the configuration names another embedder.
    resolved = py::reinterpret_borrow<py::object>(model);
  } else if (py::isinstance(model, reinterpret_cast<PyObject*>(&PyUnicode_Type))) {
    set(self, "model_name", model);
    resolved = py::reinterpret_borrow<py::object>(model);
  } else {
    // Reached when `model` is neither a UUID nor a str and no configuration UUID was given, for
    // instance with None.
    nrt::raise(PyExc_ValueError, "invalid Model");
  }

  get(self, "_set_model_config")(resolved);
  return py::none();
}

// --- sizes and instructions ----------------------------------------------

py::object set_model_config_impl(const nrt::Args& args) {
  // The starting sizes are 510 without special ids and 510 + 2 = 512 with them. The sum reads the
  // attribute back, so it follows whatever the instance really holds. The instruction table is
  // then chosen through the instance, which lets a subclass replace that step.
  py::handle self = args.self();
  set(self, "max_sequence", py::int_(kStartingMaxSequence));
  set(self, "max_sequence_with_specials",
      nrt::steal(PyNumber_Add(get(self, "max_sequence").ptr(),
                              py::int_(kSpecialIdsPerRow).ptr())));
  set(self, "dims", py::int_(768));
  get(self, "_set_instructions")(args[model_arg::model]);
  return py::none();
}

// One row of the instruction table: the use case's name and the texts put before a query and
// before a stored passage. The pointers refer to string literals, so a row owns nothing.
struct UseCase {
  const char* name;
  const char* query;
  const char* key;
};

// Each text ends in a space because it is joined directly to the input: generate_embedding encodes
// instruction + text with nothing in between.
constexpr std::array<UseCase, 6> kDefaultModelInstructions{{
    {"qa", "Represent this query for retrieving relevant documents: ",
     "Represent this document for retrieval: "},
    {"icl", "Convert this example into vector to look for useful examples: ",
     "Convert this example into vector for retrieval: "},
    {"chat", "Embed this dialogue to find useful historical dialogues: ",
     "Embed this historical dialogue for retrieval: "},
    {"lrlm", "Embed this text chunk for finding useful historical chunks: ",
     "Embed this historical text chunk for retrieval: "},
    {"tool", "Transform this user request for fetching helpful tool descriptions: ",
     "Transform this tool description for retrieval: "},
    {"convsearch", "Encode this query and context for searching relevant passages: ",
     "Encode this passage for retrieval: "},
}};

// A fresh table on every call, so that no two embedders share one.
py::dict instruction_table(bool empty) {
  py::dict table;
  // With `empty` set, the table still has the same six use cases and two modes, so a lookup
  // succeeds for the same names whichever table is in use.
  for (const UseCase& use : kDefaultModelInstructions) {
    py::dict modes;
    modes["query"] = py::str(empty ? "" : use.query);
    modes["key"] = py::str(empty ? "" : use.key);
    table[use.name] = modes;
  }
  return table;
}

py::object set_instructions_impl(const nrt::Args& args) {
  py::handle self = args.self();
  py::handle model = args[model_arg::model];
  // Lives only for this call. The instance keeps a reference to the one inner table it is given,
  // and the other is dropped.
  py::dict all;
  all[kDefaultModel] = instruction_table(false);
  all["none"] = instruction_table(true);
  // The match is exact, including case: "baai/llm-embedder" or a local path to the same model gets
  // the "none" table.
  if (all.contains(model)) {
    set(self, "INSTRUCTIONS", all[model]);
  } else {
    logger_of(self).attr("info")(nrt::concat(
        {py::str("Model "), model, py::str(" not found in INSTRUCTIONS, using empty")}));
    set(self, "INSTRUCTIONS", all["none"]);
  }
  return py::none();
}

py::object instructions_impl(const nrt::Args& args) {
  py::handle usecase = args[instructions_arg::usecase];
  py::object mode = py::reinterpret_borrow<py::object>(args[instructions_arg::mode]);
  // The tables know only "query" and "key". For example, ("qa", "passage") becomes ("qa", "key")
  // and gives "Represent this document for retrieval: ".
  if (mode.equal(py::str("passage"))) mode = py::str("key");
  // Read from the instance each time, so a table that a caller has assigned is used at once.
  py::object table = get(args.self(), "INSTRUCTIONS");
  // The result is -1 on error, for instance when INSTRUCTIONS is None and cannot be searched; that
  // must not be mistaken for "found".
  const int known = PySequence_Contains(table.ptr(), usecase.ptr());
  if (known < 0) nrt::rethrow();
  if (known == 0) {
    // Callers put the result in front of a text: a use case without
    // instructions gets none, but a mistyped mode is still an error.
    if (!mode.equal(py::str("query")) && !mode.equal(py::str("key"))) {
      raise_with(PyExc_KeyError, mode);
    }
    return py::str("");
  }
  // For a known use case the lookup itself raises KeyError on a mistyped mode, matching the
  // explicit check above.
  return table[usecase][mode];
}

// --- device probe ----------------------------------------------------------

struct Probe {
  const char* kind;
  const char* found;  // a %-format for the logger, the device its argument
};

// The order is the preference: "mps" is tried first, and the first device that works ends the
// search.
constexpr std::array<Probe, 2> kProbes{{
    {"mps", "Found Apple Silicon metal GPU, using GPU %s"},
    {"cuda", "Found CUDA GPU, using GPU %s"},
}};

py::object detect_torch_device_impl(const nrt::Args& args) {
  py::handle self = args.self();
  logger_of(self).attr("debug")("Detecting torch device");
  for (const Probe& probe : kProbes) {
    // Inside the loop, so that a failed probe only moves on to the next. Looking up `torch` is
    // covered too: if the global is missing, both probes fail and the CPU is used.
    try {
      py::object torch = args.global("torch");
      py::object device = torch.attr("device")(probe.kind);
      // Creating a device object does not prove that the hardware is there. Allocating a
      // one-element tensor does, and it raises when the device cannot be used.
      torch.attr("ones")(1, py::arg("device") = device);
      logger_of(self).attr("debug")(probe.found, device);
      set(self, "device_type", py::str(probe.kind));
      // The constructor stores this torch device object as `device`, while device_type keeps the
      // plain kind that reset_model compares.
      return device;
    } catch (const py::error_already_set&) {
      // Whatever goes wrong, the device counts as absent.
    } catch (const std::exception&) {
    }
  }
  logger_of(self).attr("warning")("No GPU found, embeddings will use CPU");
  // device_type keeps the None set by the constructor, and the None returned here makes
  // model_getter_impl choose "cpu".
  return py::none();
}

// --- model life -------------------------------------------------------------

py::object model_getter_impl(const nrt::Args& args) {
  py::handle self = args.self();
  // Loading waits for the first read, so constructing an embedder stays cheap. reset_model puts
  // None back, and the next read loads again under whatever model_name holds by then.
  if (get(self, "_model").is_none()) {
    py::object device = get(self, "device");
    // "cpu" is passed explicitly, because SentenceTransformer would pick a device by itself if
    // given None.
    py::object target = truthy(device) ? device : py::str("cpu");
    // Assigned through the property, like any other model a caller sets.
    set(self, "model",
        args.global("SentenceTransformer")(get(self, "model_name"),
                                           py::arg("device") = target));
    // `_model` is already set, so reading `model` here returns it instead of loading again. If the
    // limit cannot be read, the model stays usable and max_sequence keeps its earlier value, 510
    // by default.
    try {
      set(self, "max_sequence", get(self, "model").attr("get_max_seq_length")());
    } catch (py::error_already_set& e) {
      // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
      // instead of being logged away.
      if (!e.matches(PyExc_Exception)) throw;
      logger_of(self).attr("debug")(
          nrt::concat({py::str("Could not set max_seq with get_max_seq_length(): "),
                       nrt::text_form(e.value())}));
    }
  }
  return get(self, "_model");
}

// Only stores the value. Assigning None makes the next read of `model` load it again.
py::object model_setter_impl(const nrt::Args& args) {
  set(args.self(), "_model", args[setter_arg::value]);
  return py::none();
}

py::object tokenizer_getter_impl(const nrt::Args& args) {
  py::handle self = args.self();
  // Goes through the `model` property, so reading the tokenizer first also loads the model. The
  // result is cached until reset_model clears it.
  if (get(self, "_tokenizer").is_none()) {
    set(self, "_tokenizer", get(self, "model").attr("tokenizer"));
  }
  return get(self, "_tokenizer");
}

// __call__ runs this after changing model_name and when opcount exceeds MAX_OPCOUNT, then reads
// `model` to load afresh. With no model loaded, only the collection and the counter reset take
// place.
py::object reset_model_impl(const nrt::Args& args) {
  py::handle self = args.self();
  if (!get(self, "_model").is_none()) {
    // No reference to the model may outlive these two deletions, or the
    // cache flush below could not give its memory back.
    py::delattr(self, "_model");
    // The tokenizer goes too: it came from the old model and must not serve the next one.
    py::delattr(self, "_tokenizer");
    // Only CUDA has its cache flushed here; for "mps" or None the references are simply dropped.
    if (get(self, "device_type").equal(py::str("cuda"))) {
      // While the flush runs, both attributes are missing, and reading `model` would raise
      // AttributeError. The failure branch therefore restores them to None before passing the
      // error on.
      nrt::on_failure([&] { args.global("torch").attr("cuda").attr("empty_cache")(); },
                      [&] {
                        // Leave the embedder consistently unloaded, then report.
                        set(self, "_model", py::none());
                        set(self, "_tokenizer", py::none());
                        throw;
                      });
    }
    set(self, "_model", py::none());
    set(self, "_tokenizer", py::none());
  }
  // Collects reference cycles that may still hold parts of the dropped model, which reference
  // counting alone would not free.
  args.global("gc").attr("collect")();
  set(self, "opcount", py::int_(0));
  return py::none();
}

// --- descriptions -----------------------------------------------------------

constexpr const char* kSetInstructionsDoc = R"(Canned instructions for models

        TODO: move these into the model manager.
        )";

constexpr const char* kInstructionsDoc = R"(_summary_

        Args:
            usecase (str, optional): the use case. Defaults to "qa".
            mode (str, optional): the kind of instruction, "query" or
                "passage". Defaults to "query". "passage" is accepted as a
                synonym for "key".

        For llm-embedder the use cases are:
            qa: question answering
            icl: useful examples (in-context learning)
            chat: chat history retrieval for long conversations
            lrlm: long-range language modelling
            tool: tool description retrieval
            convsearch: searching earlier question-and-answer chat
        and the mode is "query" for a query, "key" for a passage that is
        embedded ahead of time.

        Returns:
            str: the instruction text to put in front of the passage.
        )";

// `required` counts self. One of the four parameters is required, so add_init has to supply
// exactly three defaults.
constexpr nrt::FunctionSpec kInit{.name = "__init__",
                                  .params = kInitParams,
                                  .required = 1,
                                  .impl = init_impl};
constexpr nrt::FunctionSpec kSetModelConfig{.name = "_set_model_config",
                                            .params = kModelParams,
                                            .required = 1,
                                            .impl = set_model_config_impl};
constexpr nrt::FunctionSpec kSetInstructions{.name = "_set_instructions",
                                             .params = kModelParams,
                                             .required = 1,
                                             .impl = set_instructions_impl,
                                             .doc = kSetInstructionsDoc};
// The result check covers tables assigned from outside, whose entries need not be text.
constexpr nrt::FunctionSpec kInstructions{.name = "instructions",
                                          .params = kInstructionsParams,
                                          .required = 1,
                                          .impl = instructions_impl,
                                          .doc = kInstructionsDoc,
                                          .returns = "str",
                                          .result = nrt::ResultCheck::StrOrNone};
constexpr nrt::FunctionSpec kResetModel{.name = "reset_model",
                                        .params = kSelfOnly,
                                        .required = 1,
                                        .impl = reset_model_impl,
                                        .doc = "Model reset for memory management"};
constexpr nrt::FunctionSpec kModelGetter{
    .name = "model", .params = kSelfOnly, .required = 1, .impl = model_getter_impl};
// Both parameters are required: a property assignment always passes the value, so no defaults are
// registered.
constexpr nrt::FunctionSpec kModelSetter{
    .name = "model", .params = kSetterParams, .required = 2, .impl = model_setter_impl};
constexpr nrt::FunctionSpec kTokenizerGetter{
    .name = "tokenizer", .params = kSelfOnly, .required = 1, .impl = tokenizer_getter_impl};
constexpr nrt::FunctionSpec kDetectTorchDevice{.name = "_detect_torch_device",
                                               .params = kSelfOnly,
                                               .required = 1,
                                               .impl = detect_torch_device_impl};

py::object builtin_property() { return py::module_::import("builtins").attr("property"); }

py::tuple default_model() { return py::make_tuple(kDefaultModel); }

}  // namespace

// Defaults belong to the last parameters in order: model, model_config, device. A change to
// kInitParams has to be matched here.
void add_init(py::dict ns, py::handle globals) {
  define(ns, globals, kInit, py::make_tuple(kDefaultModel, py::none(), py::none()));
}

void add_set_model_config(py::dict ns, py::handle globals) {
  define(ns, globals, kSetModelConfig, default_model());
}

void add_set_instructions(py::dict ns, py::handle globals) {
  define(ns, globals, kSetInstructions, default_model());
}

// Fills usecase and mode. generate_embedding passes both explicitly, so these apply only to direct
// calls that leave them out.
void add_instructions(py::dict ns, py::handle globals) {
  define(ns, globals, kInstructions, py::make_tuple("qa", "key"));
}

void add_reset_model(py::dict ns, py::handle globals) { define(ns, globals, kResetModel); }

void add_model_property(py::dict ns, py::handle globals) {
  // The getter has to be stored first, because the setter step below starts from the property
  // found in `ns`.
  ns["model"] = builtin_property()(nrt::make_function(kModelGetter, py::tuple(), globals, kClassName));
  py::object setter = nrt::make_function(kModelSetter, py::tuple(), globals, kClassName);
  // `property.setter` leaves the existing property alone and returns a new one with both
  // functions, so the result must be stored back or `model` would stay read-only.
  ns["model"] = ns["model"].attr("setter")(setter);
}

void add_tokenizer_property(py::dict ns, py::handle globals) {
  // No setter is attached, so assigning to `tokenizer` raises AttributeError; to replace it, set
  // `_tokenizer`.
  ns["tokenizer"] =
      builtin_property()(nrt::make_function(kTokenizerGetter, py::tuple(), globals, kClassName));
}

void add_detect_torch_device(py::dict ns, py::handle globals) {
  define(ns, globals, kDetectTorchDevice);
}

}  // namespace dense_encoder
