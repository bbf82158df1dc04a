"""The file formats the command line reads and writes, and its name for the
standard streams: without NumPy, for the parser to name them before anything
else is loaded."""

INPUT_FORMATS = ("npy", "f32", "f64", "wav", "flac", "ogg", "aiff", "au")
OUTPUT_FORMATS = ("npy", "f32", "f64", "wav", "flac")
STDIO = "-"
