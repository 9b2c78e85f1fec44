import math

import pytest

from vantor_protocol.utils.pid_controller import PIDController


def test_class_surface_and_fresh_state():
    assert PIDController.__module__ == "vantor_protocol.utils.pid_controller"
    assert PIDController.__qualname__ == "PIDController"
    assert PIDController.__bases__ == (object,)
    pid = PIDController(kp=1.0, ki=0.5, kd=0.25)
    assert vars(pid) == {
        "kp": 1.0,
        "ki": 0.5,
        "kd": 0.25,
        "integral_decay_rate": 0.0,
        "integral_min": -math.inf,
        "integral_max": math.inf,
        "_prev_error": 0.0,
        "_integral": 0.0,
    }
    assert all(type(v) is float for v in vars(pid).values())


def test_all_six_by_keyword():
    pid = PIDController(kp=0.1, ki=0.2, kd=0.3, integral_decay_rate=0.4, integral_min=-1.5, integral_max=2.5)
    assert (pid.kp, pid.ki, pid.kd, pid.integral_decay_rate, pid.integral_min, pid.integral_max) == (
        0.1, 0.2, 0.3, 0.4, -1.5, 2.5)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(kp=-0.5, ki=-1.0, kd=0.0), "Proportional gain (kp) must be non-negative."),
        (dict(kp=0.0, ki=-1.0, kd=-1.0), "Integral gain (ki) must be non-negative."),
        (dict(kp=0.0, ki=0.0, kd=-1.0), "Derivative gain (kd) must be non-negative."),
        (dict(kp=0.0, ki=0.0, kd=0.0, integral_decay_rate=-0.1, integral_min=1.0, integral_max=0.0),
         "Integral decay rate must be non-negative."),
        (dict(kp=0.0, ki=0.0, kd=0.0, integral_min=5.0, integral_max=5.0),
         "integral_min must be less than integral_max."),
        (dict(kp=0.0, ki=0.0, kd=0.0, integral_max=-math.inf), "integral_min must be less than integral_max."),
    ],
)
def test_constructor_refuses(kwargs, message):
    with pytest.raises(ValueError) as info:
        PIDController(**kwargs)
    assert type(info.value) is ValueError
    assert str(info.value) == message


def test_zero_gains_accepted():
    pid = PIDController(0, 0, 0)
    assert pid.compute(10.0, 4.0) == 0.0
    assert pid._integral == 6.0 and pid._prev_error == 6.0


def test_worked_example():
    pid = PIDController(kp=1.0, ki=0.5, kd=0.25)
    out = pid.compute(setpoint=10.0, measured_value=4.0, dt=1.0)
    assert type(out) is float and out == 10.5
    assert (pid._integral, pid._prev_error) == (6.0, 6.0)
    assert pid.compute(10.0, 7.0) == 6.75
    assert (pid._integral, pid._prev_error) == (9.0, 3.0)


def test_decay_and_clamp_sequence():
    pid = PIDController(kp=0.0, ki=1.0, kd=0.0, integral_decay_rate=0.1, integral_max=5.0)
    outs = []
    for _ in range(3):
        outs.append(pid.compute(3.0, 0.0))
        assert pid._integral == outs[-1]
    assert outs == [3.0, 5.0, 5.0]
    free = PIDController(kp=0.0, ki=1.0, kd=0.0, integral_decay_rate=0.1)
    free.compute(3.0, 0.0)
    assert free.compute(3.0, 0.0) == pytest.approx(3.0 * 0.904837 + 3.0, abs=1e-5)


def test_ki_zero_keeps_and_clamps_integral_without_output():
    pid = PIDController(kp=1.0, ki=0.0, kd=0.0, integral_max=5.0)
    assert pid.compute(4.0, 0.0) == 4.0
    assert pid.compute(4.0, 0.0) == 4.0
    assert pid._integral == 5.0


@pytest.mark.parametrize("dt", [0, 0.0, -1, -1e-9])
def test_refused_time_step_leaves_state(dt):
    pid = PIDController(1.0, 0.5, 0.25)
    pid.compute(10.0, 4.0)
    with pytest.raises(ValueError) as info:
        pid.compute(10.0, 0.0, dt)
    assert str(info.value) == "Time step (dt) must be greater than 0."
    assert (pid._integral, pid._prev_error) == (6.0, 6.0)
    # A refused step is reported before the other arguments are looked at.
    with pytest.raises(ValueError):
        pid.compute("not a number", None, dt=dt)


def test_public_attributes_are_read_at_every_step():
    pid = PIDController(1.0, 1.0, 0.0)
    pid.kp = 2  # retuned, and not checked again
    pid.integral_max = 1.5
    pid._integral = 1.0
    assert pid.compute(3, 0) == 2 * 3 + 1.5
    assert pid._integral == 1.5 and type(pid._integral) is float


def test_decay_overflow_raises_like_math_exp_and_keeps_state():
    pid = PIDController(1.0, 1.0, 1.0)
    pid.compute(1.0, 0.0)
    pid.integral_decay_rate = -1000.0
    with pytest.raises(OverflowError) as info:
        pid.compute(1.0, 0.0)
    assert str(info.value) == "math range error"
    assert (pid._integral, pid._prev_error) == (1.0, 1.0)


def test_non_numbers_are_type_errors():
    with pytest.raises(TypeError):
        PIDController("1", 0, 0)
    pid = PIDController(1, 0, 0)
    with pytest.raises(TypeError):
        pid.compute("10", 4)
    assert pid._integral == 0.0
