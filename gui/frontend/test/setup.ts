import '@testing-library/jest-dom/vitest';
import { configure } from '@testing-library/react';

// waitFor and findBy wait for an event; this is only the bound for one that never comes (a
// loaded machine can take seconds to fetch and draw).
configure({ asyncUtilTimeout: 15_000 });
