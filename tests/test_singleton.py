import pytest

from zorv_plexa.common.singleton import SingletonInstance


def test_metaclass_shape():
    assert SingletonInstance.__bases__ == (type,)
    assert SingletonInstance.__doc__ == "Singleton base class."
    assert isinstance(SingletonInstance._instances, dict)
    assert "does not affect the instance returned" in SingletonInstance.__call__.__doc__


def test_one_instance_per_class_and_subclass():
    calls = []

    class Config(metaclass=SingletonInstance):
        def __init__(self, value=0, *, flag=False):
            calls.append((value, flag))
            self.value = value

    class Other(metaclass=SingletonInstance):
        pass

    class SubConfig(Config):
        pass

    first = Config(1, flag=True)
    assert Config(2) is first and Config("not", bogus=1) is first
    assert first.value == 1 and calls == [(1, True)]
    other = Other()
    sub = SubConfig(5)
    assert other is Other() and other is not first
    assert sub is not first and sub.value == 5
    registry = SingletonInstance._instances
    assert registry[Config] is first and registry[Other] is other and registry[SubConfig] is sub


def test_failed_construction_stores_nothing():
    attempts = []

    class Flaky(metaclass=SingletonInstance):
        def __init__(self):
            attempts.append(1)
            if len(attempts) == 1:
                raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="boom"):
        Flaky()
    assert Flaky not in SingletonInstance._instances
    instance = Flaky()
    assert Flaky() is instance and len(attempts) == 2
