from typing import Literal, Optional, SupportsIndex, final

import numpy as np
import numpy.typing as npt

Method = Literal["cdf53", "cdf97", "db4", "sym4"]
Cutoff = Literal["low", "medium", "high"]
Coder = Literal["auto", "deflate", "arans"]

__all__ = ["TolvrCompressionOptions", "compress_signal", "decompress_signal"]

@final
class TolvrCompressionOptions:
    def __new__(
        cls,
        method: Method = "cdf97",
        scale: SupportsIndex = 11,
        cutoff: Cutoff = "low",
        coder: Optional[Coder] = None,
    ) -> "TolvrCompressionOptions": ...

def compress_signal(
    data: npt.NDArray[np.float32] | npt.NDArray[np.float64],
    options: Optional[TolvrCompressionOptions] = None,
) -> bytes: ...
def decompress_signal(data: bytes) -> npt.NDArray[np.float32]: ...
