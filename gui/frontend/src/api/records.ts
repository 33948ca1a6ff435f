// The engine's records as its routes answer them and as the page sends them: one shape each,
// checked at the boundary (the query cache refuses an answer that does not fit, naming the
// member), and its type. Members the page does not read are left out of a shape and pass
// unchecked. Figures that the engine writes as null when they are not finite are nullable.
import { boolean, either, json, keyed, list, nullable, number, oneOf, optional, record, row, tagged, text, type Infer } from './shape';

// ---- runners and their set-up --------------------------------------------------------------

export const RUNNER_STATUSES = ['ready', 'running', 'paused', 'stopped', 'error'] as const;
export const runnerStatus = oneOf(...RUNNER_STATUSES);
export type RunnerStatus = Infer<typeof runnerStatus>;

export const historicalSource = record({
  type: oneOf('historical'),
  ticker: text,
  interval: text,
  start: text,
  end: text,
});
export const liveSource = record({
  type: oneOf('live'),
  ticker: text,
  interval: text,
  venue: text,
});
export const dataSource = tagged('type', { historical: historicalSource, live: liveSource });
export type HistoricalSource = Infer<typeof historicalSource>;
export type LiveSource = Infer<typeof liveSource>;
export type DataSourceDescription = Infer<typeof dataSource>;

// One algorithm instance of a runner: its definition, label, parameters and the sources it reads.
export const algorithmInstance = record({
  id: text,
  label: optional(nullable(text)),
  parameters: optional(nullable(keyed(json))),
  data_sources: optional(list(text)),
});
export type AlgorithmInstance = Infer<typeof algorithmInstance>;

export const marginSettings = record({
  leverage_levels: list(number),
  margin_call_level: number,
  normal_level: number,
  liquidation_level: number,
  hourly_interest_rate: number,
  interest_rates: optional(keyed(number)),
  liquidation_fee: number,
});
export type MarginSettings = Infer<typeof marginSettings>;

export const brokerConfig = record({
  type: oneOf('simulated', 'multi_simulated'),
  initial_holdings: keyed(number),
  primary_quote_asset: text,
  maker_fee: number,
  taker_fee: number,
  margin: optional(nullable(marginSettings)),
});
export type BrokerConfig = Infer<typeof brokerConfig>;

export const runner = record({
  id: text,
  type: oneOf('simulation', 'paper'),
  name: text,
  status: runnerStatus,
  is_favorite: boolean,
  created_at: text,
  last_run_at: nullable(text),
  paused_run: nullable(text),
  sweep: boolean,
  data: keyed(dataSource),
  algorithms: keyed(algorithmInstance),
  config: brokerConfig,
});
export type Runner = Infer<typeof runner>;

// ---- what the page sends to make and change runners ----------------------------------------

export type RunnerKindType = 'simulation' | 'multi_simulation' | 'sweep_simulation' | 'paper' | 'multi_paper' | 'sweep_paper';
export type Parameters = Record<string, unknown>;
export interface InitialBalance {
  asset: string;
  amount: number;
}
export interface MarginConfig {
  leverage_levels: number[];
  margin_call_level: number;
  normal_level: number;
  liquidation_level: number;
  hourly_interest_rate: number;
  interest_rates: Record<string, number>;
  liquidation_fee: number;
}
export interface AlgorithmDescription {
  id: string;
  label?: string;
  parameters?: Parameters | null;
  data_sources: string[];
}
export interface RunnerDescription {
  type: RunnerKindType;
  name: string;
  primary_quote_asset: string | null;
  initial_balances: InitialBalance[];
  maker_fee: number;
  taker_fee: number;
  margin?: MarginConfig;
  data: Record<string, DataSourceDescription>;
  algorithms: AlgorithmDescription[];
}
export interface RunnerUpdate {
  type: 'simulation' | 'paper';
  name?: string;
  is_favorite?: boolean;
  config?: Partial<BrokerConfig>;
}
export type AlgorithmChange =
  | { type: 'change_parameters'; params: Parameters }
  | { type: 'add_data_provider' | 'remove_data_provider'; data: string[] }
  | { label: string | null };
export type Operation = 'start' | 'stop' | 'pause' | 'resume' | 'reset';

// ---- runs and their results ----------------------------------------------------------------

const figure = nullable(number);
const balance = record({ free_collateral: figure, frozen_collateral: figure });
export const netWorthResult = record({
  starting: balance,
  ending: balance,
  return_absolute: figure,
  return_percent: figure,
  peak: figure,
  max_drawdown_percent: optional(figure),
});
export const activityResult = record({
  decisions: optional(number),
  orders_submitted: optional(number),
  orders_filled: optional(number),
  orders_canceled: optional(number),
  orders_rejected: optional(number),
  orders_expired: optional(number),
  fills: optional(number),
});
export const tradesResult = record({
  round_trips: number,
  scored: number,
  wins: number,
  win_rate: figure,
  realized_pnl: figure,
  best: figure,
  worst: figure,
  average_holding_steps: figure,
});
export const marginResult = record({
  peak_leverage: figure,
  lowest_margin_level: figure,
  interest_paid: keyed(figure),
  margin_calls: number,
  liquidations: number,
  bankruptcy: nullable(record({ shortfall: figure, at: text })),
});
export const algorithmResult = record({
  net_worth: nullable(netWorthResult),
  activity: optional(activityResult),
  fees_paid: optional(keyed(figure)),
  trades: optional(tradesResult),
  margin: optional(marginResult),
});
export const runResults = record({ algorithms: keyed(algorithmResult) });
export type Balance = Infer<typeof balance>;
export type NetWorthResult = Infer<typeof netWorthResult>;
export type ActivityResult = Infer<typeof activityResult>;
export type TradesResult = Infer<typeof tradesResult>;
export type MarginResult = Infer<typeof marginResult>;
export type AlgorithmResult = Infer<typeof algorithmResult>;
export type RunResults = Infer<typeof runResults>;

// How a run ended: "completed", "failed" (with the engine's message), "cancelled" or "paused";
// an outcome of another kind is shown by its name.
export const runOutcome = record({ type: text, message: optional(text) });
export type RunOutcome = Infer<typeof runOutcome>;

export const runSummary = record({
  id: text,
  runner,
  outcome: runOutcome,
  started_at: text,
  finished_at: nullable(text),
  steps_completed: number,
  steps_total: nullable(number),
  label: nullable(text),
  tags: list(text),
  results: nullable(runResults),
});
export type RunSummary = Infer<typeof runSummary>;

// ---- a run's history -----------------------------------------------------------------------

const timePoint = list(nullable(number));
export const performancePage = record({
  resolution: text,
  algorithm_id: text,
  type: text,
  points: list(timePoint),
  series: optional(list(record({ type: text, points: list(timePoint) }))),
  next_cursor: nullable(text),
  prev_cursor: nullable(text),
});
export type PerformancePage = Infer<typeof performancePage>;

// Candles as [open time, open, high, low, close, volume].
export const candle = row(number, 6);
export type Candle = Infer<typeof candle>;
export const dataWindow = record({
  interval: optional(text),
  ticker_id: optional(text),
  candles: list(candle),
});
export type DataWindow = Infer<typeof dataWindow>;

export const order = record({
  order_id: text,
  submitted_at: text,
  resolved_at: optional(nullable(text)),
  ticker: optional(text),
  side: text,
  order_type: optional(text),
  quantity: optional(figure),
  filled_quantity: optional(figure),
  limit_price: optional(figure),
  trigger_price: optional(figure),
  average_fill_price: optional(figure),
  status: optional(text),
  cause: optional(text),
  leverage: optional(figure),
  margin_level: optional(figure),
});
export type Order = Infer<typeof order>;

export const roundTrip = record({
  opened_by: text,
  opened_at: nullable(text),
  closed_at: nullable(text),
  quantity: optional(figure),
  cost: optional(figure),
  proceeds: optional(figure),
  pnl: optional(figure),
  closed_by: optional(list(json)),
});
export type RoundTrip = Infer<typeof roundTrip>;

export const actionsPage = record({
  actions: list(order),
  round_trips: optional(list(roundTrip)),
  unattributed_quantity: optional(figure),
});
export type ActionsPage = Infer<typeof actionsPage>;

export const accountEvent = record({
  sequence: optional(number),
  timestamp: text,
  kind: text,
  asset: optional(nullable(text)),
  amount: optional(figure),
  order: optional(nullable(text)),
  equity: optional(figure),
  liabilities: optional(figure),
  margin_level: optional(figure),
});
export type AccountEvent = Infer<typeof accountEvent>;

export const accountPage = record({
  asset_id: optional(nullable(text)),
  events: list(accountEvent),
});
export type AccountPage = Infer<typeof accountPage>;

// The run a live runner has in flight, as GET /live/{id} tells it.
export const liveRunInfo = record({
  run_id: text,
  runner_id: text,
  started_at: text,
  data: keyed(dataSource),
  algorithms: keyed(algorithmInstance),
  warm_up: optional(keyed(record({ warm: optional(boolean), fed: optional(number), cold_reason: optional(nullable(text)) }))),
});
export type LiveRunInfo = Infer<typeof liveRunInfo>;

// ---- the catalogue -------------------------------------------------------------------------

export const algorithmDefinition = record({
  id: text,
  name: text,
  description: optional(nullable(text)),
  category: optional(nullable(list(text))),
  parameter_schema: optional(json),
  // What the definition draws: its indicators with the series each reads.
  indicators: optional(
    nullable(
      record({
        indicators: optional(list(record({ kind: optional(text), name: optional(text), source: optional(nullable(text)), label: optional(nullable(text)) }))),
      }),
    ),
  ),
  available: optional(boolean),
});
export type AlgorithmDefinition = Infer<typeof algorithmDefinition>;

export const asset = record({
  id: text,
  symbol: text,
  name: text,
  type: optional(text),
});
export type AssetRecord = Infer<typeof asset>;

export const tickerCoverage = record({
  from: optional(nullable(text)),
  intervals: optional(nullable(list(text))),
  live: optional(boolean),
});
export const ticker = record({
  id: text,
  symbol: text,
  base: text,
  quote: text,
  market: text,
  broker: optional(nullable(text)),
  provider: text,
  coverage: optional(nullable(tickerCoverage)),
});
export type TickerCoverage = Infer<typeof tickerCoverage>;
export type TickerRecord = Infer<typeof ticker>;

export const venue = record({ code: text, name: text });
export type Venue = Infer<typeof venue>;

export const liveVenue = record({ id: text, name: text, market: text });
export type LiveVenue = Infer<typeof liveVenue>;

const maybeText = nullable(text);
export const engineInfo = record({
  name: text,
  version: text,
  commit: maybeText,
  commit_short: maybeText,
  branch: maybeText,
  dirty: nullable(boolean),
  commit_date: maybeText,
  built_at: maybeText,
  build_number: nullable(either(text, number)),
  build_id: maybeText,
  profile: maybeText,
  target: maybeText,
  compiler: maybeText,
  os: maybeText,
});
export type EngineInfo = Infer<typeof engineInfo>;

// ---- the local repository ------------------------------------------------------------------

export const dataset = record({
  ticker: text,
  provider: text,
  symbol: text,
  interval: text,
  start: text,
  end: text,
  size_in_bytes: number,
  num_records: number,
});
export type RepositoryInfo = Infer<typeof dataset>;

export const DOWNLOAD_STATES = ['running', 'completed', 'failed'] as const;
export const downloadJob = record({
  id: text,
  ticker: text,
  interval: text,
  start: text,
  end: text,
  state: oneOf(...DOWNLOAD_STATES),
  error: nullable(text),
  started_at: text,
  completed: nullable(number),
  total: nullable(number),
  message: nullable(text),
});
export type EngineDownloadJob = Infer<typeof downloadJob>;
export type DownloadState = EngineDownloadJob['state'];

// ---- plug-ins ------------------------------------------------------------------------------

export const PLUGIN_STATES = ['loaded', 'unloaded', 'failed', 'building'] as const;
const pluginSource = tagged('type', {
  linked: record({
    type: oneOf('linked'),
    project_dir: text,
    build_command: text,
    artifact: optional(nullable(text)),
    rebuild: optional(text),
  }),
  uploaded: record({ type: oneOf('uploaded') }),
});
export const plugin = record({
  id: text,
  name: text,
  source: pluginSource,
  state: record({ kind: oneOf(...PLUGIN_STATES), reason: optional(nullable(text)) }),
  file: optional(nullable(text)),
  sha256: optional(nullable(text)),
  generation: optional(nullable(number)),
  target: optional(nullable(text)),
  abi_version: optional(nullable(number)),
  sdk_version: optional(nullable(text)),
  added_at: optional(nullable(text)),
  updated_at: optional(nullable(text)),
  algorithms: optional(nullable(list(record({ id: text, name: text })))),
});
export type PluginRegistration = Infer<typeof plugin>;
export type PluginStateKind = PluginRegistration['state']['kind'];

// A Rust project linked by its folder, built with its command.
export interface PluginLinkRequest {
  project_dir: string;
  build_command: string;
  artifact?: string;
  rebuild: 'manual';
}

// ---- secrets -------------------------------------------------------------------------------

export const secretField = record({
  key: text,
  label: text,
  kind: oneOf('text', 'secret', 'choice'),
  required: boolean,
  multiline: boolean,
  help: text,
  // A choice's options, and a default (both only where the form has them).
  options: optional(list(record({ value: text, label: text }))),
  default: optional(nullable(text)),
});
export const secretForm = record({
  name: text,
  title: text,
  description: text,
  present: boolean,
  fields: list(secretField),
});
export type SecretField = Infer<typeof secretField>;
export type SecretFieldKind = SecretField['kind'];
export type SecretForm = Infer<typeof secretForm>;

// ---- the engine's answer to an action ------------------------------------------------------

export const apiResponse = record({
  result: text,
  message: text,
  details: optional(json),
  timestamp: optional(text),
});
export type ApiResponseBody = Infer<typeof apiResponse>;
