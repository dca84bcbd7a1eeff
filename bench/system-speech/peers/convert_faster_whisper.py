"""Converts a Whisper checkpoint as the model hub publishes it (a folder with config.json,
generation_config.json, vocab.json, added_tokens.json, preprocessor_config.json and
model.safetensors) into a CTranslate2 model for faster-whisper (int8 unless another of
CTranslate2's quantisations is named, "float32" for none), with CTranslate2's
own Whisper loader. The loader expects the transformers model's modules; these are
stood in for by plain objects holding the tensors as NumPy arrays, read straight from the
safetensors file, so neither transformers nor PyTorch is needed.

    python convert_faster_whisper.py <checkpoint folder> <output folder> [quantisation]
"""

import json
import shutil
import struct
import sys
import types
from pathlib import Path

import numpy as np
from ctranslate2.converters import transformers as ct2_transformers

DTYPES = {"F32": np.float32, "F16": np.float16}


def read_safetensors(path):
    data = Path(path).read_bytes()
    (header_size,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8 : 8 + header_size])
    tensors = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        begin, end = info["data_offsets"]
        raw = data[8 + header_size + begin : 8 + header_size + end]
        tensors[name] = np.frombuffer(raw, dtype=DTYPES[info["dtype"]]).reshape(
            info["shape"]).astype(np.float32)
    return tensors


class Module(types.SimpleNamespace):
    """A module of the checkpoint: its own tensors by attribute, None when absent."""

    def __getattr__(self, name):
        if name in ("weight", "bias"):
            return None
        raise AttributeError(name)


def module(tensors, prefix):
    found = Module()
    for suffix in ("weight", "bias"):
        if f"{prefix}.{suffix}" in tensors:
            setattr(found, suffix, tensors[f"{prefix}.{suffix}"])
    return found


def attention(tensors, prefix):
    return Module(**{part: module(tensors, f"{prefix}.{part}")
                     for part in ("q_proj", "k_proj", "v_proj", "out_proj")})


def layer(tensors, prefix, cross):
    parts = {"self_attn": attention(tensors, f"{prefix}.self_attn"),
             "self_attn_layer_norm": module(tensors, f"{prefix}.self_attn_layer_norm"),
             "fc1": module(tensors, f"{prefix}.fc1"),
             "fc2": module(tensors, f"{prefix}.fc2"),
             "final_layer_norm": module(tensors, f"{prefix}.final_layer_norm")}
    if cross:
        parts["encoder_attn"] = attention(tensors, f"{prefix}.encoder_attn")
        parts["encoder_attn_layer_norm"] = module(tensors, f"{prefix}.encoder_attn_layer_norm")
    return Module(**parts)


def stack(tensors, prefix, layers, cross):
    side = Module(layers=[layer(tensors, f"{prefix}.layers.{i}", cross) for i in range(layers)],
                  embed_positions=module(tensors, f"{prefix}.embed_positions"),
                  layer_norm=module(tensors, f"{prefix}.layer_norm"))
    if not cross:
        side.conv1 = module(tensors, f"{prefix}.conv1")
        side.conv2 = module(tensors, f"{prefix}.conv2")
    else:
        side.embed_tokens = module(tensors, f"{prefix}.embed_tokens")
    return side


def main(source, output, quantization="int8"):
    source, output = Path(source), Path(output)
    config = json.loads((source / "config.json").read_text())
    generation = json.loads((source / "generation_config.json").read_text())
    vocabulary = json.loads((source / "vocab.json").read_text())
    vocabulary.update(json.loads((source / "added_tokens.json").read_text()))
    tensors = read_safetensors(source / "model.safetensors")

    encoder = stack(tensors, "model.encoder", config["encoder_layers"], cross=False)
    decoder = stack(tensors, "model.decoder", config["decoder_layers"], cross=True)
    model = types.SimpleNamespace(
        config=types.SimpleNamespace(**config),
        generation_config=types.SimpleNamespace(**generation),
        model=types.SimpleNamespace(encoder=encoder, decoder=decoder),
        proj_out=Module(weight=tensors["model.decoder.embed_tokens.weight"]))
    tokenizer = types.SimpleNamespace(get_vocab=lambda: vocabulary,
                                      additional_special_tokens=[])
    # The loader asks whether a module is transformers' Conv1D; none of these is.
    ct2_transformers.transformers = types.SimpleNamespace(Conv1D=type("Conv1D", (), {}))
    converted = ct2_transformers.WhisperLoader()(model, tokenizer)
    converted.validate()
    converted.optimize(quantization=quantization)
    output.mkdir(parents=True, exist_ok=True)
    converted.save(str(output))
    shutil.copy(source / "preprocessor_config.json", output / "preprocessor_config.json")


if __name__ == "__main__":
    main(*sys.argv[1:4])
