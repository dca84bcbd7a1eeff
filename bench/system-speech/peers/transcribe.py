"""One transcription by a peer of the speech tool, as the benchmark times it (a whole
process: start, model load, recognition), on two threads. Prints the text as one line.

    python transcribe.py faster-whisper <model folder> <16 kHz wav> <language> <beam size>
    python transcribe.py whisper.cpp <model file> <16 kHz wav> <language>
"""

import sys


def main(peer, model, audio, language, beam="1"):
    if peer == "faster-whisper":
        from faster_whisper import WhisperModel

        recogniser = WhisperModel(model, device="cpu", compute_type="int8", cpu_threads=2)
        segments, _ = recogniser.transcribe(audio, language=language, beam_size=int(beam))
        print(" ".join(segment.text.strip() for segment in segments))
    elif peer == "whisper.cpp":
        from pywhispercpp.model import Model

        recogniser = Model(model, n_threads=2, print_realtime=False, print_progress=False,
                           redirect_whispercpp_logs_to=None)
        print(" ".join(segment.text.strip() for segment in recogniser.transcribe(
            audio, language=language)))
    else:
        sys.exit(f"unknown peer {peer}")


if __name__ == "__main__":
    main(*sys.argv[1:])
