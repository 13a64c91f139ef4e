// Module norvelta.middleware.embedding.encoder_base: the embedder contract.
#include <array>

#include "../runtime/contract.hpp"
#include "../runtime/module.hpp"

namespace {

using nrt::Check;
using nrt::ContractOperation;
using nrt::Param;
namespace py = pybind11;

// Has no annotation text and no check, so any object is accepted as the instance and the name
// stays out of __annotations__.
constexpr Param kSelf{"self"};

constexpr std::array kInit{kSelf, Param{"model", "str", Check::Str},
                           Param{"device", "str", Check::StrOrNone}};
// Seven entries, of which chunk_text declares the first two as required, so its defaults function
// must return five values. The integer checks are exact: a bool passed as max_length is refused,
// since its type is bool and not int.
constexpr std::array kChunkText{
    kSelf,
    Param{"text", "str", Check::Str},
    Param{"max_length", "int", Check::Int},
    Param{"overlap", "int", Check::Int},
    Param{"preamble_text", "str", Check::Str},
    Param{"tokenizer", "Any"},
    Param{"model", "Any"}};
// batch_size has no annotation text and no check, so a call may pass any object there and
// __annotations__ leaves it out.
constexpr std::array kEmbedChunks{kSelf, Param{"text_chunks", "List[str]", Check::List},
                                  Param{"model", "Any"}, Param{"batch_size"}};
constexpr std::array kGenerateEmbedding{kSelf, Param{"text", "str", Check::Str},
                                        Param{"model", "Any"}};
constexpr std::array kSelfOnly{kSelf};
constexpr std::array kCall{kSelf, Param{"batch", "Dict[str, List[Any]]", Check::Dict},
                           Param{"model_name", "Optional[str]", Check::StrOrNone}};

py::tuple no_defaults() { return py::tuple(); }
py::tuple one_none() { return py::make_tuple(py::none()); }

// The number after each parameter table counts the leading required parameters, instance included.
// The defaults tuple must hold the rest, for example 3 - 1 = 2 values for __init__, or
// make_function raises SystemError. The array needs static storage because each function object
// keeps a pointer to its spec. Defaults come from functions because a Python tuple can be made
// only once the interpreter runs.
const std::array kOperations{
    ContractOperation{{"__init__", kInit, 1, nrt::contract_body,
                       "\n        Initialize the embedding interface.\n        "},
                      +[]() -> py::tuple {
                        return py::make_tuple("sentence-transformers/bge-large-en-v1.5",
                                              py::none());
                      }},
    ContractOperation{{"chunk_text", kChunkText, 2, nrt::contract_body,
                       "\n        Chunk the text into smaller pieces for processing.\n        ",
                       "Tuple[List[str], List[int]]"},
                      +[]() -> py::tuple { return py::make_tuple(510, 32, "", py::none(), py::none()); }},
    ContractOperation{{"embed_chunks", kEmbedChunks, 2, nrt::contract_body,
                       "\n        Embed the chunks of text using the model.\n        ",
                       "List[Any]"},
                      +[]() -> py::tuple { return py::make_tuple(py::none(), 64); }},
    ContractOperation{{"generate_embedding", kGenerateEmbedding, 2, nrt::contract_body,
                       "\n        Generate an embedding for a given text.\n        ", "Any"},
                      one_none},
    ContractOperation{{"reset_model", kSelfOnly, 1, nrt::contract_body,
                       "\n        Reset the model for memory management.\n        ", "None"},
                      no_defaults},
    ContractOperation{{"__call__", kCall, 2, nrt::contract_body,
                       "\n        Call the embedding interface with a batch of data.\n        ",
                       "Dict[str, List[Any]]"},
                      one_none},
    ContractOperation{{"detect_torch_device", kSelfOnly, 1, nrt::contract_body,
                       "\n        Detect the torch device for processing.\n        ",
                       "Optional[str]"},
                      no_defaults},
};

// Covers the typing names used in the annotation texts above, so that evaluating those texts
// against a function's __globals__ can resolve them.
constexpr std::array<const char*, 5> kTypingNames{"Any", "List", "Tuple", "Optional", "Dict"};

void body(py::module_ module) {
  nrt::define_contract(module, "EmbeddingInterface", kTypingNames, kOperations);
}

nrt::ModuleRecord record{"encoder_base", "norvelta.middleware.embedding.encoder_base", body};

}  // namespace

NRT_DEFINE_MODULE(encoder_base, record)
