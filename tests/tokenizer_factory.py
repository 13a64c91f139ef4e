"""Small real WordPiece tokenizers, built with the `tokenizers` library, that
show the chunker's edge cases exactly."""

from tokenizers import Tokenizer, decoders, normalizers, pre_tokenizers, processors
from tokenizers.models import WordPiece
from transformers import PreTrainedTokenizerFast

SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "[X]"]


def wordpiece(words=(), pieces=(), *, specials=2, lowercase=True):
    """A WordPiece tokenizer knowing `words` (word starts) and `pieces`
    (continuation pieces, given without their "##").

    `specials` is how many special ids an encoding with special tokens adds:
    0 (none), 2 ([CLS] ... [SEP]) or 3 ([CLS] [X] ... [SEP]).
    """
    vocab = {}
    for token in SPECIALS:
        vocab[token] = len(vocab)
    for word in words:
        vocab.setdefault(word, len(vocab))
    for piece in pieces:
        vocab.setdefault("##" + piece, len(vocab))
    for ch in ".,;:!?'\"()-":
        vocab.setdefault(ch, len(vocab))
    tok = Tokenizer(WordPiece(vocab, unk_token="[UNK]", continuing_subword_prefix="##"))
    tok.normalizer = normalizers.BertNormalizer(lowercase=lowercase, strip_accents=lowercase)
    tok.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
    tok.decoder = decoders.WordPiece(prefix="##")
    if specials == 2:
        tok.post_processor = processors.TemplateProcessing(
            single="[CLS] $A [SEP]", special_tokens=[("[CLS]", 2), ("[SEP]", 3)])
    elif specials == 3:
        tok.post_processor = processors.TemplateProcessing(
            single="[CLS] [X] $A [SEP]", special_tokens=[("[CLS]", 2), ("[X]", 5), ("[SEP]", 3)])
    elif specials != 0:
        raise ValueError("specials must be 0, 2 or 3")
    return PreTrainedTokenizerFast(
        tokenizer_object=tok, unk_token="[UNK]", pad_token="[PAD]", cls_token="[CLS]",
        sep_token="[SEP]", mask_token="[MASK]", additional_special_tokens=["[X]"])


def words_tokenizer(text, **kwargs):
    """A tokenizer that gives every word of `text` (and each punctuation
    mark) exactly one id."""
    import re

    words = sorted({w.lower() for w in re.findall(r"\w+", text)})
    return wordpiece(words, **kwargs)
