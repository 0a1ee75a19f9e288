import { configure } from '@testing-library/react';

// Waits are for conditions; on a loaded machine a real pipeline run can take
// seconds, and only a failing wait ever uses the whole bound.
configure({ asyncUtilTimeout: 10_000 });
