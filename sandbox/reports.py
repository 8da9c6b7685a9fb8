"""What each command reports: finished figures, their bounds and every number its sentences
say, as `commands` computes them and `render` lays them out (render computes nothing).

A report is a frozen dataclass per command, made of sections that several commands share:
`LiveCost` (one configuration's live session and what it costs, flat betting beside it),
`Comparison` (the best any way of staking can do, and the fair baselines) and the module's
results (`estimates.Estimate`, `estimates.Optimal`). A new section is a dataclass here, a field
on the reports that show it, filled by their command, and its text and JSON in render.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING

if TYPE_CHECKING:  # the types only: nothing here imports what computes them
    from .baselines import OneBet
    from .cost import Cost
    from .estimates import Estimate, Optimal
    from .limit import Limit
    from .money import LiveOdds
    from .observed import Deviation

NO_REAL_DEVICES = "no real mouse, screen, window, mailbox or network is touched"


@dataclass(frozen=True)
class ChosenTable:
    """The table of the emulated catalogue that a command plays at, with what the reports say
    about it."""

    casino: str
    table: str
    currency: str
    la_partage: bool
    colour_limit: object


@dataclass(frozen=True)
class Amounts:
    base_unit: object  # None where the command chooses it (optimal)
    initial_balance: object
    goal: object
    max_loss: object


@dataclass(frozen=True)
class LiveCost:
    """One configuration's live session at a table: its odds and what it costs, and the same
    for flat betting of its base unit; or why either is missing (the other stands without it)."""

    odds: LiveOdds | str  # the odds, or why there are none
    cost: Cost | None  # what the odds come to, None where there are none
    flat: LiveOdds | str | None  # flat betting's odds, or why there are none
    flat_cost: Cost | None
    stake: object  # the first stake, round(base_unit, 2)
    won: float | None = None  # the probability of "Won", where there are odds
    net: float | None = None  # the expected net result of one session, where there are odds


@dataclass(frozen=True)
class Comparison:
    """What the strategy is weighed against under one goal, loss limit and table (not the base
    unit): the best chance any way of staking has, flat betting of the stake that best reaches
    the goal, and one bet of the goal. Each is its figures, or why there are none (str)."""

    limit: Limit | str
    best_flat_stake: object  # the stake, as the host passes amounts (None: no figures)
    best_flat: LiveOdds | str  # its flat betting's odds, or why there are none
    best_flat_cost: Cost | None  # what they come to, None where there are none
    one_bet: OneBet | str


@dataclass(frozen=True)
class PickNoise:
    """How far the module's pick stands out of the noise of its estimates: the runner-up (the
    best estimate after the pick's), how many points below the pick's it lies, the standard
    error of that gap (the two estimates are independent, each over `sessions` sessions), and
    whether the gap is within `errors` of those standard errors, so that another seed may pick
    the runner-up."""

    runner_up: int | None  # its position; None where no other candidate was simulated
    gap: float | None  # the pick's estimate less the runner-up's, in points
    standard_error: float | None  # of the gap, in points
    errors: float  # the standard errors that tell two estimates apart
    within: bool  # the gap is within them: the pick is not told apart from the runner-up


@dataclass(frozen=True)
class Ranking:
    """The candidates by exact figures, best first (positions; ties in the host's order), those
    without the figure left out: by the live chance ("Won"), and by the offline progression's
    exact probability, the figure that the module's estimates are noisy samples of."""

    live: list
    offline: list


@dataclass(frozen=True)
class OneSessionNet:
    """One session's net result (final balance less initial), from its exact distribution over
    the money process: amounts in the table's currency, probabilities exact rationals or floats
    whose total error is at most `bound`."""

    outcomes: tuple  # (net, probability), every net the session can end with, ascending
    states: int
    bound: float  # 0: exact rationals; else the L1 bound of the probabilities
    mean: object
    mean_bound: float
    percentiles: tuple  # (level in percent, net): the lowest net whose cumulative chance reaches it
    worst: tuple  # (net, probability): the lowest net
    best: tuple  # (net, probability): the highest net
    ahead: object  # the probability of a net above 0


@dataclass(frozen=True)
class SessionsNet:
    """The net of `sessions` consecutive independent sessions, by convolution of one session's
    distribution; with a bankroll, the chance that it is gone before they are played (a bankroll
    that no longer covers a session's loss limit stops)."""

    sessions: int
    method: str  # how the convolutions were computed
    bound: float  # L1 bound of the distribution's probabilities
    mean: float
    percentiles: tuple  # (level in percent, net) after all the sessions
    ahead: float  # the probability of ending above 0 after all the sessions
    # per count n shown (all, or some from 1 to sessions): (n, the percentiles' nets, ahead, gone)
    by_count: tuple
    bankroll: object = None  # as given; None: no bankroll
    covers: object = None  # the loss limit that the bankroll must cover before each session
    gone_before: float | None = None  # gone before the last session is played
    gone_after: float | None = None  # gone after the last one
    gone_bound: float = 0.0
    walk: str = ""  # how the bankroll's walk was convolved


@dataclass(frozen=True)
class Spread:
    """How widely results spread: one session's net result (or why there is none) and, where
    asked, that of several consecutive sessions."""

    one: OneSessionNet | str
    many: SessionsNet | str | None = None  # None: one session asked, no bankroll
    chart: Path | None = None  # where the spread is drawn, where asked


# --- play ---------------------------------------------------------------------------------------


@dataclass(frozen=True)
class SettledSpin:
    number: int  # settled spins so far, as the session counts them
    result: int
    bet_colour: str
    chips: tuple  # chip values, in the order they were placed
    stake: object
    paid: object  # what came back: twice the stake on a win, half of it on a La Partage zero
    balance: object  # the table's ledger after the spin
    colour: str = "zero"  # the result's: "red", "black" or "zero"


@dataclass(frozen=True)
class UnbetSpin:
    """A spin of the wheel with nothing staked: the pause after a tenth win, or a betting window
    in which the table took no chip (its split of the stake held none)."""

    result: int
    balance: object
    pause: bool = True  # False: the strategy asked for chips in this round and placed none
    colour: str = "zero"


@dataclass(frozen=True)
class SessionMoney:
    """What a session staked and how far its balance fell, from the table's spins, and how long
    it sat at the table by the emulated host's clock; by the names its JSON gives them."""

    total_staked: object  # the stakes of all its bets, as the table took them
    largest_stake: object  # 0 where no bet was placed
    largest_drawdown: object  # the largest fall of the balance from its highest so far
    drawdown_from: object  # the balance that fall started from
    drawdown_to: object  # the balance it fell to
    table_seconds: float  # time at the table: the virtual clock from set-up to the report


@dataclass(frozen=True)
class SessionOutcome:
    """One session of a run of many: what the run's summary keeps of it."""

    number: int  # its place in the run, from 1
    seed: int
    folder: Path  # its records
    result: str
    net: object  # the final balance less the initial balance, as the host's numbers
    settled_spins: int
    stop: str  # why it stopped
    money: SessionMoney


@dataclass(frozen=True)
class PlaySettings:
    """Everything a play is told, from the command line to the session."""

    table: ChosenTable
    amounts: Amounts
    seed: int
    live_stats: bool = True
    to_addr: str = "player@example.org"
    out: Path = Path("sessions")
    virtual_clock: bool = True
    number: object = 1  # the host's session number, handed to the strategy
    version: str = "sandbox"


@dataclass(frozen=True)
class PlayReport:
    settings: PlaySettings
    session: object  # play.PlayedSession
    followed: bool = True  # its opening and spins were shown as it went (not --quiet)


@dataclass(frozen=True)
class WordCount:
    """How often the sessions of a run ended with one result word, beside its exact chance."""

    word: str
    sessions: int
    against: Deviation | None  # None: no exact figures


@dataclass(frozen=True)
class NetSpread:
    """The net results of a run's sessions, their mean beside the exact expected net."""

    mean: float
    spread: float | None  # the sessions' own standard deviation (None for one session)
    worst: SessionOutcome
    best: SessionOutcome
    exact_mean: object  # cost.Figure: the exact expected net, None without exact figures
    against: Deviation | None  # the mean against it (None: no exact figures, or no spread)
    exact_spread: bool  # the standard error is of the exact distribution's spread


@dataclass(frozen=True)
class PercentileRow:
    """A percentile of the sessions' nets beside the exact distribution's, and how many sessions
    ended at or below the exact one, their share against its exact chance."""

    percent: int
    observed: object  # the sessions' percentile, in the table's currency
    exact: object  # the exact distribution's
    sessions: int  # the sessions whose net is at or below the exact percentile
    against: Deviation


@dataclass(frozen=True)
class WorstCase:
    """The lowest net a session can end with, and how many of the run's ended there."""

    net: object  # in the table's currency
    sessions: int
    against: Deviation  # their share against its exact chance


@dataclass(frozen=True)
class Largest:
    """A figure of every session of a run: its mean and its largest, with where that was."""

    mean: float
    largest: object
    at: SessionOutcome


@dataclass(frozen=True)
class SessionsReport:
    """play --sessions: the sessions' spread beside the exact figures of their configuration,
    which they were all played with (their seeds follow from settings.seed)."""

    settings: PlaySettings  # the first session's seed
    sessions: int
    run: object  # play.PlayedRun
    files: dict  # the run folder's own files by what they are (its sessions' are in theirs)
    exact: LiveOdds | str  # the exact figures of one session, or why there are none
    words: list  # per result word, in WORDS's order: its WordCount
    net: NetSpread
    percentiles: list | None  # per percentile: its PercentileRow; None without a distribution
    drawdown: Largest
    staked: Largest  # the stakes of all a session's bets
    stake: Largest  # the largest single stake of a session
    spins: Largest  # its settled spins
    seconds: Largest  # its time at the table
    largest_gap: tuple | None  # (what, standard errors) of the figure furthest off, if any
    distribution: object = None  # the exact distribution of one session's net, or why none
    worst_case: WorstCase | None = None  # None without the exact distribution


# --- estimate -----------------------------------------------------------------------------------


@dataclass(frozen=True)
class EstimateReport:
    amounts: Amounts
    seed: int
    estimate: Estimate
    table: ChosenTable
    live: LiveCost  # the live session at the table, beside the offline estimate
    # The estimate against the exact figure, where there is one: its place in the interval, its
    # distance in standard errors, and the offline progression's expected net result.
    inside: bool | None = None
    deviation: float | None = None
    offline_net: object = None
    comparison: Comparison | None = None  # the best any system can do, and the fair baselines


# --- optimal ------------------------------------------------------------------------------------


@dataclass(frozen=True)
class OptimalReport:
    table: ChosenTable
    amounts: Amounts
    seed: int
    optimal: Optimal
    chosen: int  # the position of the chosen candidate
    chart: Path
    live: list  # per candidate: its LiveCost
    rows: list  # per candidate: its figures as percentages and amounts (the table and chart)
    best_live: int | None  # the candidate with the best live odds of reaching the goal
    least_loss: int | None  # the candidate whose live session loses least on average
    criterion: str  # what the module's pick means, as Tall_Heron_Optimal_Base_Unit applies it
    sessions: int  # the simulated sessions of one estimate
    inside: list = field(default_factory=list)  # per candidate: its estimate in the interval
    comparison: Comparison | None = None  # one for all candidates: it has no base unit
    noise: PickNoise | None = None  # whether the pick stands out of its estimates' noise
    ranking: Ranking | None = None  # the candidates ranked by exact figures


# --- odds ---------------------------------------------------------------------------------------


@dataclass(frozen=True)
class OddsReport:
    table: ChosenTable
    amounts: Amounts
    live: LiveCost
    offline: object  # estimates.Exact: the offline progression's exact figures
    pauses: bool  # the table plays the pause after a tenth win
    comparison: Comparison | None = None
    spread: Spread | None = None


# --- grid ---------------------------------------------------------------------------------------


@dataclass(frozen=True)
class GridReport:
    table: ChosenTable
    amounts: Amounts  # the chosen configuration, marked on the chart
    base_units: list
    goals: list
    won: list  # per goal (row), per base unit (column): the probability of "Won", or None
    net: list  # the expected net result, or None where the odds were not computed
    bound: float  # the largest error bound of any figure of the grid
    states: int  # the states of all the grid's computations
    chart: Path
    chosen: tuple | None  # (column, row) of the chosen configuration, None when off the grid
    # per goal, per base unit: (what the progression costs, what flat betting costs), or None
    costs: list
    # (column, row) of the best live odds of reaching the goal and of the least expected loss
    # under the chosen goal (its row; the chosen base unit need not be on the grid), None where
    # the chosen goal is not on the grid or its row has no figures: a chance
    # of one prize is weighed against chances of the same prize only
    best_won: tuple | None
    least_loss: tuple | None
    comparisons: list | None = None  # per goal: its Comparison (it has no base unit)
    # per goal (row): the column of its best live odds and of its least expected loss, None
    # where the row has no figures
    best_per_goal: list = field(default_factory=list)
    least_per_goal: list = field(default_factory=list)
