// Module norvelta.middleware.vectordb.store_base: the vector-database
// contract. Its operations carry no docstrings.
#include <array>

#include "../runtime/contract.hpp"
#include "../runtime/module.hpp"

namespace {

using nrt::Check;
using nrt::ContractOperation;
using nrt::Param;
namespace py = pybind11;

constexpr Param kSelf{"self"};

// Each Param gives the name, the annotation text and, where one applies, the argument check.
// embedder, annotated Any, names no check.
constexpr std::array kInit{kSelf,
                           Param{"host", "str", Check::Str},
                           Param{"port", "int", Check::Int},
                           Param{"username", "str", Check::StrOrNone},
                           Param{"password", "str", Check::StrOrNone},
                           Param{"embedder", "Any"}};
constexpr std::array kConnect{kSelf};
constexpr std::array kInsert{kSelf, Param{"vector", "Any"},
                             Param{"metadata", "List[Tuple]", Check::List},
                             Param{"collection", "str", Check::Str}};
constexpr std::array kInsertBatch{kSelf, Param{"vectors", "List[Any]", Check::List},
                                  Param{"metadata", "List[Dict[str, Any]]", Check::List},
                                  Param{"collection_name", "str", Check::Str}};
constexpr std::array kDropSchema{kSelf, Param{"collection_name", "str", Check::Str}};
constexpr std::array kAddSchema{kSelf, Param{"collection_name", "str", Check::Str},
                                Param{"dims", "int", Check::Int},
                                Param{"fieldlist", "List[Tuple]", Check::ListOrNone},
                                Param{"index_params", "dict", Check::DictOrNone}};
constexpr std::array kSearchVector{kSelf,
                                   Param{"collection_name", "str", Check::Str},
                                   Param{"vectors", "Union[str, List[str]]"},
                                   Param{"anns_field", "str", Check::Str},
                                   Param{"param", "dict", Check::DictOrNone},
                                   Param{"limit", "int", Check::Int}};

// The default tuple for operations whose parameters are all required. Defaults come from
// functions, so initialising kOperations creates no Python object.
py::tuple no_defaults() { return py::tuple(); }

// The default host names the local machine.
const std::array kOperations{
    ContractOperation{{"__init__", kInit, 1, nrt::contract_body},
                      +[]() -> py::tuple {
                        // Five defaults in kInit's order, for every parameter after self: six
                        // parameters less one required. The same count holds in search_vector: six
                        // parameters, three required, three defaults.
                        return py::make_tuple("localhost", 19530, py::none(), py::none(),
                                              py::none());
                      }},
    ContractOperation{{"connect", kConnect, 1, nrt::contract_body, nullptr, "None"},
                      no_defaults},
    ContractOperation{{"insert", kInsert, 4, nrt::contract_body, nullptr, "None"},
                      no_defaults},
    ContractOperation{{"insert_batch", kInsertBatch, 4, nrt::contract_body, nullptr, "None"},
                      no_defaults},
    ContractOperation{{"drop_schema", kDropSchema, 2, nrt::contract_body, nullptr, "bool"},
                      no_defaults},
    ContractOperation{{"add_schema", kAddSchema, 3, nrt::contract_body, nullptr, "None"},
                      +[]() -> py::tuple { return py::make_tuple(py::none(), py::none()); }},
    ContractOperation{{"search_vector", kSearchVector, 3, nrt::contract_body, nullptr, "Any",
                       nrt::ResultCheck::None, /*var_kwargs=*/true},
                      +[]() -> py::tuple { return py::make_tuple("embedding", py::none(), 100); }},
};

// Every typing name used in the annotation texts above; str, int and dict are builtins and are not
// listed.
constexpr std::array<const char*, 5> kTypingNames{"Any", "Dict", "List", "Tuple", "Union"};

// exec_module calls this through record; an exception from here makes it drop its reference to the
// module, so a later import runs the body again.
void body(py::module_ module) {
  nrt::define_contract(module, "VectorDBInterface", kTypingNames, kOperations);
}

// Left mutable, because the shared steps store the module object and the owning interpreter here.
// Both start at their defaults, null and -1, which mean that no import has claimed the record yet.
nrt::ModuleRecord record{"store_base", "norvelta.middleware.vectordb.store_base", body};

}  // namespace

// Stands outside the unnamed namespace, since PyInit_store_base has to be exported. The first
// argument is pasted into that name, so it must match the last part of the module's import name.
NRT_DEFINE_MODULE(store_base, record)
