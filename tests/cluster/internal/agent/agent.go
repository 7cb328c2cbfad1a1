package agent

import "context"

func Main(ctx context.Context, args []string) error { return nil }
