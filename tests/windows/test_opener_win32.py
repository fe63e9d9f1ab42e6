"""The Windows reveal operation refuses what it cannot show before it asks the shell."""
import pytest

# (path to reveal, the error it reports)
CASES = [
    ("Z:\\no\\such\\dosya.txt", "path doesn't exist"),
    ("", "cannot make an empty path absolute"),
]


@pytest.mark.parametrize("path,error", CASES, ids=["missing", "empty"])
def test_reveal_errors(wine, build_dir, path, error):
    result = wine.run(build_dir / "opener_driver.exe", [path])
    assert result.returncode == 1, result
    assert result.stdout.decode().strip() == f"error: {error}"
