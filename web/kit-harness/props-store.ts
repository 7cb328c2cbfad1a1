// The props a harness page renders, in one small store the browser checks
// change from outside React: `set` merges and re-renders every reader.
import { useEffect, useState } from "react";

export function propsStore<P extends object>(initial: P) {
  let props = initial;
  const listeners = new Set<() => void>();
  function setProps(next: Partial<P>) {
    props = { ...props, ...next };
    for (const l of listeners) l();
  }
  function useProps(): P {
    const [, force] = useState(0);
    useEffect(() => {
      const l = () => force((n) => n + 1);
      listeners.add(l);
      return () => {
        listeners.delete(l);
      };
    }, []);
    return props;
  }
  return { setProps, useProps };
}
