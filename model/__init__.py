"""The strategy's rules once, in plain Python: the offline session that Tall_Heron_Simulator
plays (model.offline) and the live session's money, progression, stop tests and result word
(model.live). The tests hold the module to them, the benchmark times the offline session as its
plain-Python and Cython peers, and the exact solvers follow their money steps."""
