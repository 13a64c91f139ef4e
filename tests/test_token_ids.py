"""How chunk_text reads the tokenizer's ids: any integer row the tensor
library gives, whatever its width, byte order and strides, is read as the
same ids; anything else is refused, never read as other ids. Members of
all_special_ids are compared with an id as the interpreter's `in` does."""

import numpy as np
import pytest
import torch

from chunking_fixtures import embedder_with
from tokenizer_factory import wordpiece

# Logger.warn is deprecated in the standard library but is the method the
# chunker calls for its warning on special ids.
pytestmark = pytest.mark.filterwarnings("ignore:The 'warn' method is deprecated")

WORDS = ["the", "river", "bank", "was", "over", "with", "weeds", "and", "path", "lost",
         "birds", "fly", "high", "dogs", "run", "fast", "un", "now"]
PIECES = ["grown", "bel", "iev", "able"]
# Cut words, punctuation and line ends, over several windows; the text
# is long enough for the alignment to re-encode many candidate slices.
TEXT = " ".join(["the river bank was overgrown with weeds, and the path was lost.",
                 "birds fly high; dogs run fast and unbelievable now!\n"] * 4)


@pytest.fixture(scope="module", params=[0, 2], ids=["no specials", "cls and sep"])
def tokenizer(request):
    # Fewer than 128 ids, so every integer width holds them.
    tok = wordpiece(WORDS, PIECES, specials=request.param)
    assert len(tok) < 128
    return tok


def chunks(tokenizer, **kwargs):
    return embedder_with(tokenizer).chunk_text(TEXT, max_length=20, overlap=4,
                                               preamble_text="the path", **kwargs)


class Rows:
    """Passes every call on to a real tokenizer; its encodings come back as
    `make` builds them from the id lists."""

    def __init__(self, tokenizer, make):
        self._tokenizer = tokenizer
        self._make = make

    def encode(self, text, **kwargs):
        ids = self._tokenizer.encode(text, **kwargs)[0].tolist()
        return self._make(ids)

    def __getattr__(self, name):
        return getattr(self._tokenizer, name)


class TensorLike(np.ndarray):
    """A NumPy array with the two tensor methods the chunker calls; `to`
    keeps the kind, so every read of the ids sees it."""

    def numpy(self):
        return self.view(np.ndarray)

    def to(self, dtype):
        return self


def torch_rows(dtype):
    return lambda ids: torch.tensor([ids], dtype=dtype)


def array_rows(dtype):
    return lambda ids: np.array([ids], dtype=dtype).view(TensorLike)


def strided_torch(ids):
    wide = torch.zeros((1, 2 * len(ids)), dtype=torch.int64)
    wide[0, ::2] = torch.tensor(ids, dtype=torch.int64)
    return wide[:, ::2]


def strided_array(dtype):
    def make(ids):
        wide = np.zeros((1, 3 * len(ids)), dtype=dtype)
        wide[0, ::3] = ids
        return wide[:, ::3].view(TensorLike)
    return make


def float_when_empty(ids):
    # What torch.tensor([[]]) gives a tokenizer that builds its tensor itself.
    return torch.tensor([ids]) if ids else torch.tensor([[]])


READ_AS_INT64 = [
    pytest.param(strided_torch, id="strided int64 tensor"),
    pytest.param(torch_rows(torch.uint8), id="uint8 tensor"),
    pytest.param(torch_rows(torch.int8), id="int8 tensor"),
    pytest.param(torch_rows(torch.int16), id="int16 tensor"),
    pytest.param(torch_rows(torch.uint16), id="uint16 tensor"),
    pytest.param(torch_rows(torch.int32), id="int32 tensor"),
    pytest.param(torch_rows(torch.uint32), id="uint32 tensor"),
    pytest.param(torch_rows(torch.uint64), id="uint64 tensor"),
    pytest.param(float_when_empty, id="empty float tensor for no ids"),
    pytest.param(array_rows(">i8"), id="big-endian int64"),
    pytest.param(array_rows(">i4"), id="big-endian int32"),
    pytest.param(array_rows(">u2"), id="big-endian uint16"),
    pytest.param(array_rows("<u8"), id="little-endian uint64"),
    pytest.param(strided_array(">i8"), id="strided big-endian int64"),
    pytest.param(strided_array(np.intc), id="strided int32"),
]


@pytest.mark.parametrize("make", READ_AS_INT64)
def test_integer_rows_read_as_the_same_ids(tokenizer, make):
    expected = chunks(tokenizer)
    assert len(expected[0]) > 3 and expected[2][-1] > 0  # several aligned windows
    assert chunks(Rows(tokenizer, make)) == expected


def object_rows(ids):
    return np.array([ids + [None]], dtype=object).view(TensorLike)


def huge_uint64(ids):
    return np.array([[2**63 + i for i in ids]], dtype=np.uint64).view(TensorLike)


REFUSED = [
    pytest.param(torch_rows(torch.float32), TypeError,
                 "token ids must be integers, not float32", id="float tensor"),
    pytest.param(array_rows(np.float64), TypeError,
                 "token ids must be integers, not float64", id="float64 array"),
    pytest.param(array_rows(np.bool_), TypeError,
                 "token ids must be integers, not bool", id="bool array"),
    pytest.param(object_rows, TypeError,
                 "token ids must be integers, not object", id="object array"),
    pytest.param(huge_uint64, OverflowError,
                 "token ids must fit in a signed 64-bit integer", id="uint64 past int64"),
    pytest.param(lambda ids: np.array([[ids, ids]]).view(TensorLike), ValueError,
                 "token ids must form one row", id="rows of rows"),
]


@pytest.mark.parametrize("make, error, message", REFUSED)
def test_other_rows_refused(tokenizer, make, error, message):
    with pytest.raises(error) as info:
        chunks(Rows(tokenizer, make))
    assert str(info.value) == message


# -- special ids ------------------------------------------------------------

class Specials:
    """The real tokenizer with the given all_special_ids."""

    def __init__(self, tokenizer, members):
        self._tokenizer = tokenizer
        self.all_special_ids = members

    def __getattr__(self, name):
        return getattr(self._tokenizer, name)


class EqualsOneOf:
    """A member that equals each of several ids."""

    def __init__(self, *ids):
        self.ids = ids

    def __eq__(self, other):
        return other in self.ids

    __hash__ = None


class HashesAs(EqualsOneOf):
    """Equals each of several ids, but hashes as only one of them: a set
    finds it for that one id alone."""

    def __init__(self, hashed_as, *ids):
        super().__init__(*ids)
        self.hashed_as = hashed_as

    def __hash__(self):
        return hash(self.hashed_as)


class MembershipOnly:
    """A container that answers `in` and nothing else (not iterable)."""

    def __init__(self, *ids):
        self.ids = ids

    def __contains__(self, id):
        assert type(id) is int
        return id in self.ids


class ContainsOnlyLast(list):
    """A list whose own membership test finds only its last member."""

    def __contains__(self, id):
        return id == self[-1]


# The text opens and closes with the start and end ids and holds three
# [UNK]s: which of them count as special shows in the chunks (the first and
# last ids open and close every window) and in the offsets (more specials
# than the probe's ids switch the alignment off).
SPECIAL_TEXT = "[CLS] " + TEXT + " zz qq xx [SEP]"
UNK, CLS, SEP = 1, 2, 3

SPECIAL_MEMBERS = [
    pytest.param([CLS, SEP, 2**70], [CLS, SEP], id="int past 64 bits"),
    pytest.param([CLS, -2**70, SEP], [CLS, SEP], id="negative int past 64 bits"),
    pytest.param(["x", CLS, SEP], [CLS, SEP], id="str"),
    pytest.param([CLS, None, SEP], [CLS, SEP], id="None"),
    pytest.param([float(CLS), float(SEP)], [CLS, SEP], id="floats equal to ids"),
    pytest.param([CLS, SEP, UNK + 0.5], [CLS, SEP], id="float equal to no id"),
    pytest.param([UNK + 0.0, CLS, SEP], [UNK, CLS, SEP], id="float equal to [UNK]"),
    pytest.param([EqualsOneOf(UNK, CLS, SEP)], [UNK, CLS, SEP], id="custom __eq__"),
    pytest.param(["[CLS]", "[SEP]", "[UNK]"], [], id="token strings"),
    # Any other container answers through its own membership test.
    pytest.param({HashesAs(CLS, UNK, CLS, SEP)}, [CLS], id="set: the hash decides"),
    pytest.param(MembershipOnly(UNK, SEP), [UNK, SEP], id="only __contains__"),
    pytest.param(ContainsOnlyLast([UNK, CLS, SEP]), [SEP], id="list subclass's __contains__"),
]


@pytest.mark.parametrize("members, same_as", SPECIAL_MEMBERS)
def test_special_ids_compared_as_the_interpreter_does(members, same_as):
    tok = wordpiece(WORDS, PIECES, specials=2)
    assert (tok.unk_token_id, tok.cls_token_id, tok.sep_token_id) == (UNK, CLS, SEP)
    expected = embedder_with(Specials(tok, same_as)).chunk_text(SPECIAL_TEXT, max_length=20, overlap=4)
    assert embedder_with(Specials(tok, members)).chunk_text(
        SPECIAL_TEXT, max_length=20, overlap=4) == expected


def test_special_ids_membership_error_passes_through():
    class Refusing:
        def __contains__(self, id):
            raise LookupError("no membership today")

    with pytest.raises(LookupError, match="no membership today"):
        embedder_with(Specials(wordpiece(WORDS, PIECES), Refusing())).chunk_text(SPECIAL_TEXT)
