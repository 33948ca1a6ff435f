// The narrowing state of the algorithm catalogue and the data repository pages.
import { createSlice, type PayloadAction } from '@reduxjs/toolkit';

export type SortOrder = 'asc' | 'desc';

export interface CatalogFilters {
  term: string;
  categories: string[];
  sources: ('plugin' | 'builtin')[];
  availability: ('available' | 'unavailable' | 'failed' | 'building')[];
}
export type CatalogSortField = 'name' | 'category' | 'parameters' | 'added';
export interface AlgorithmCatalogState {
  filters: CatalogFilters;
  sort: { field: CatalogSortField; order: SortOrder };
  selectedId: string | null;
}

const catalogInitial: AlgorithmCatalogState = {
  filters: { term: '', categories: [], sources: [], availability: [] },
  sort: { field: 'name', order: 'asc' },
  selectedId: null,
};

const algorithmCatalogSlice = createSlice({
  name: 'algorithmCatalog',
  initialState: catalogInitial,
  reducers: {
    setCatalogTerm: (state, action: PayloadAction<string>) => {
      state.filters.term = action.payload;
    },
    setCatalogFilters: (state, action: PayloadAction<Omit<CatalogFilters, 'term'>>) => {
      state.filters = { ...action.payload, term: state.filters.term };
    },
    clearCatalogFilters: (state) => {
      state.filters = { ...catalogInitial.filters };
    },
    setCatalogSort: (state, action: PayloadAction<AlgorithmCatalogState['sort']>) => {
      state.sort = action.payload;
    },
    selectAlgorithm: (state, action: PayloadAction<string | null>) => {
      state.selectedId = action.payload;
    },
  },
});
export const { setCatalogTerm, setCatalogFilters, clearCatalogFilters, setCatalogSort, selectAlgorithm } =
  algorithmCatalogSlice.actions;
export const algorithmCatalogReducer = algorithmCatalogSlice.reducer;

type WithCatalog = { algorithmCatalog: AlgorithmCatalogState };
export const selectCatalogFilters = (s: WithCatalog) => s.algorithmCatalog.filters;
export const selectCatalogSort = (s: WithCatalog) => s.algorithmCatalog.sort;
export const selectHasCatalogFilters = (s: WithCatalog) => {
  const f = s.algorithmCatalog.filters;
  return f.term.trim() !== '' || f.categories.length > 0 || f.sources.length > 0 || f.availability.length > 0;
};
export const selectSelectedAlgorithmId = (s: WithCatalog) => s.algorithmCatalog.selectedId;

export interface RepositoryFilters {
  providers: string[];
  intervals: string[];
  quotes: string[];
  covers: string | null;
}
export type RepositorySortField = 'symbol' | 'earliest' | 'latest' | 'records' | 'size';
export interface RepositoryState {
  search: string;
  filters: RepositoryFilters;
  sort: { field: RepositorySortField; order: SortOrder };
}
const repositoryInitial: RepositoryState = {
  search: '',
  filters: { providers: [], intervals: [], quotes: [], covers: null },
  sort: { field: 'symbol', order: 'asc' },
};
const repositorySlice = createSlice({
  name: 'repository',
  initialState: repositoryInitial,
  reducers: {
    setDatasetSearch: (state, action: PayloadAction<string>) => {
      state.search = action.payload;
    },
    setRepositoryFilters: (state, action: PayloadAction<RepositoryFilters>) => {
      state.filters = action.payload;
    },
    clearRepositoryNarrowing: (state) => {
      state.search = '';
      state.filters = { ...repositoryInitial.filters };
    },
    setRepositorySort: (state, action: PayloadAction<RepositoryState['sort']>) => {
      state.sort = action.payload;
    },
  },
});
export const { setDatasetSearch, setRepositoryFilters, clearRepositoryNarrowing, setRepositorySort } =
  repositorySlice.actions;
export const repositoryReducer = repositorySlice.reducer;

type WithRepository = { repository: RepositoryState };
export const selectDatasetSearch = (s: WithRepository) => s.repository.search;
export const selectRepositoryFilters = (s: WithRepository) => s.repository.filters;
export const selectRepositorySort = (s: WithRepository) => s.repository.sort;
export const selectHasRepositoryNarrowing = (s: WithRepository) => {
  const { search, filters: f } = s.repository;
  return (
    search.trim() !== '' || f.providers.length > 0 || f.intervals.length > 0 || f.quotes.length > 0 || f.covers !== null
  );
};
