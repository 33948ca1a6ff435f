import '@testing-library/jest-dom/vitest';
import { configure } from '@testing-library/react';

// waitFor and findBy wait for an event; this is only the bound for one that never comes (a
// loaded machine can take seconds to fetch and draw).
configure({ asyncUtilTimeout: 15_000 });

// jsdom has no canvas: charts drawn as SVG in tests measure their texts by length instead of
// asking a canvas (which jsdom reports, loudly, as not implemented).
import { setPlatformAPI } from 'echarts/core';
setPlatformAPI({ measureText: (text: string) => ({ width: 7 * (text?.length ?? 0) }) });
