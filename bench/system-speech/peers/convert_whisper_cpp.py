"""Converts a Whisper checkpoint as the model hub publishes it (config.json, vocab.json,
preprocessor_config.json, model.safetensors) into whisper.cpp's ggml model file, 16-bit
weights, laid out as whisper.cpp's own converter for these checkpoints lays it out:
hyperparameters, the mel filters, the ordinary tokens' bytes, then each tensor under the
original checkpoint's names. Needs only NumPy.

    python convert_whisper_cpp.py <checkpoint folder> <output file>
"""

import json
import re
import struct
import sys
from pathlib import Path

import numpy as np

from convert_faster_whisper import read_safetensors

RENAMES = [
    (r"^model\.", ""),
    (r"\.layers\.", ".blocks."),
    (r"\.self_attn\.k_proj\.", ".attn.key."),
    (r"\.self_attn\.q_proj\.", ".attn.query."),
    (r"\.self_attn\.v_proj\.", ".attn.value."),
    (r"\.self_attn\.out_proj\.", ".attn.out."),
    (r"\.self_attn_layer_norm\.", ".attn_ln."),
    (r"\.encoder_attn\.k_proj\.", ".cross_attn.key."),
    (r"\.encoder_attn\.q_proj\.", ".cross_attn.query."),
    (r"\.encoder_attn\.v_proj\.", ".cross_attn.value."),
    (r"\.encoder_attn\.out_proj\.", ".cross_attn.out."),
    (r"\.encoder_attn_layer_norm\.", ".cross_attn_ln."),
    (r"\.fc1\.", ".mlp.0."),
    (r"\.fc2\.", ".mlp.2."),
    (r"\.final_layer_norm\.", ".mlp_ln."),
    (r"^encoder\.layer_norm\.", "encoder.ln_post."),
    (r"^encoder\.embed_positions\.weight$", "encoder.positional_embedding"),
    (r"^decoder\.layer_norm\.", "decoder.ln."),
    (r"^decoder\.embed_positions\.weight$", "decoder.positional_embedding"),
    (r"^decoder\.embed_tokens\.weight$", "decoder.token_embedding.weight"),
]
FLOAT_ONLY = {"encoder.conv1.bias", "encoder.conv2.bias", "encoder.positional_embedding",
              "decoder.positional_embedding"}


def byte_decoder():
    printable = (list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1))
                 + list(range(ord("®"), ord("ÿ") + 1)))
    characters = printable[:]
    extra = 0
    for b in range(256):
        if b not in printable:
            printable.append(b)
            characters.append(256 + extra)
            extra += 1
    return {chr(c): b for b, c in zip(printable, characters)}


def main(source, output):
    source = Path(source)
    config = json.loads((source / "config.json").read_text())
    vocabulary = json.loads((source / "vocab.json").read_text())
    filters = np.array(json.loads((source / "preprocessor_config.json").read_text())["mel_filters"],
                       dtype=np.float32)
    if filters.shape[0] != config["num_mel_bins"]:
        filters = filters.T
    tensors = read_safetensors(source / "model.safetensors")
    decoder = byte_decoder()
    with open(output, "wb") as out:
        out.write(struct.pack("i", 0x67676D6C))
        for value in (config["vocab_size"], config["max_source_positions"], config["d_model"],
                      config["encoder_attention_heads"], config["encoder_layers"],
                      config["max_target_positions"], config["d_model"],
                      config["decoder_attention_heads"], config["decoder_layers"],
                      config["num_mel_bins"], 1):
            out.write(struct.pack("i", value))
        out.write(struct.pack("ii", *filters.shape))
        out.write(filters.astype("<f4").tobytes())
        out.write(struct.pack("i", len(vocabulary)))
        for token, _ in sorted(vocabulary.items(), key=lambda item: item[1]):
            text = bytes(decoder[c] for c in token)
            out.write(struct.pack("i", len(text)))
            out.write(text)
        for name, data in tensors.items():
            for pattern, replacement in RENAMES:
                name = re.sub(pattern, replacement, name)
            if name in ("encoder.conv1.bias", "encoder.conv2.bias"):
                data = data.reshape(data.shape[0], 1)
            half = data.ndim >= 2 and name not in FLOAT_ONLY
            data = data.astype("<f2" if half else "<f4")
            encoded = name.encode()
            out.write(struct.pack("iii", data.ndim, len(encoded), 1 if half else 0))
            for size in reversed(data.shape):
                out.write(struct.pack("i", size))
            out.write(encoded)
            out.write(data.tobytes())


if __name__ == "__main__":
    main(*sys.argv[1:3])
